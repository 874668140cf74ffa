#include "internal/wsapi/safeconn_impl.h"

namespace kestrune::wsapi {

template class BasicSafeConn<WsStream>;

}  // namespace kestrune::wsapi
