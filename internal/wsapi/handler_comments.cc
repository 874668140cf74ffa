// Channel comments: channel_comment_publish, channel_comments_fetch.
#include <string>

#include "internal/comments/store.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler_channels.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {
namespace {

std::string_view CommentErrReason(const Error& e) {
  return ReasonOf(e, {&comments::kErrBadJson, &comments::kErrBadSig, &comments::kErrStaleVersion,
                      &comments::kErrNotAuthorOrAdmin, &comments::kErrImmutable, &comments::kErrUnknownChannel,
                      &comments::kErrUnknownPost, &comments::kErrCommentsDisabled, &kv::kErrStorageFull});
}

asio::awaitable<void> ChannelCommentPublish(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelCommentPublishWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  comments::Store* store = s.Config().comments;
  if (store == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  auto work = [store, &req] { return store->Put(req->comment_json); };
  Result<comments::Comment> comment = co_await s.Offload(std::move(work));
  if (!comment) {
    const std::string_view reason = CommentErrReason(comment.error());
    if (reason == "internal") {
      log::Printf("channel_comment_publish: ch={}: {}", Short(req->channel_id), comment.error().Text());
    }
    co_await ReplyChannelError(s, req->channel_id, reason);
    co_return;
  }
  log::Printf("channel_comment_publish: ch={} comment={} v={} from={}", Short(comment->channel_id),
              Short(comment->comment_id), comment->version, Short(s.Key()));
  std::string ack = protocol::EncodeFrame(
      "channel_comment_publish_ack",
      ChannelCommentPublishAckWire{comment->channel_id, comment->comment_id, comment->version});
  co_await s.Reply(std::move(ack));
  PublishInBackground(s, "PublishComment", comment->channel_id,
                      [ch = comment->channel_id, text = std::move(req->comment_json)](
                          ChannelGossip& g, ChannelGossip::Deadline deadline) mutable {
                        return g.PublishComment(std::move(ch), std::move(text), deadline);
                      });
}

asio::awaitable<void> ChannelCommentsFetch(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelCommentsFetchWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  comments::Store* store = s.Config().comments;
  if (store == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  const int64_t limit = PageLimit(req->limit);
  auto work = [store, &req, limit] {
    return store->List(req->channel_id, req->parent_post_id, req->since_ms, limit);
  };
  Result<comments::Store::Page> page = co_await s.Offload(std::move(work));
  if (!page) {
    log::Printf("channel_comments_fetch: ch={}: {}", Short(req->channel_id), page.error().Text());
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  std::string frame = protocol::EncodeFrame(
      "channel_comments_page",
      ChannelCommentsPageWire{req->channel_id, req->parent_post_id, std::move(page->comments), page->next_since_ms});
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"channel_comment_publish", &ChannelCommentPublish},
    {"channel_comments_fetch", &ChannelCommentsFetch},
};

}  // namespace

std::span<const DispatchRow> CommentOperations() { return kRows; }

}  // namespace kestrune::wsapi
