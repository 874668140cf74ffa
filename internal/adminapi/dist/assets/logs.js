// Logs: the node's recent log lines, polled, with a filter that ignores
// letter case.
import { api } from './api.js';
import { fill, h, loads, poll } from './dom.js';

const POLL_MS = 2000;

export function mountLogs(root, ctx) {
  const order = loads();
  let lines = [];
  let loaded = false;

  const heading = h('h2', null, 'Logs');
  const filter = h('input', { type: 'search', placeholder: 'filter (e.g. push)', autocomplete: 'off',
    oninput: render });
  const block = h('pre', { class: 'logs mono' });
  fill(root, h('section', { class: 'card' }, h('div', { class: 'card-head' }, heading, filter), block));

  function render() {
    const needle = filter.value.toLowerCase();
    const shown = needle ? lines.filter((l) => l.toLowerCase().includes(needle)) : lines;
    // Follow new lines while the reader is at the bottom; leave them be when
    // they scrolled up to read.
    const follow = !loaded || block.scrollTop + block.clientHeight >= block.scrollHeight - 4;
    heading.textContent = `Logs (${shown.length})`;
    block.textContent = shown.join('\n');
    if (follow) block.scrollTop = block.scrollHeight;
    loaded = true;
  }

  async function load() {
    const ticket = order.ticket();
    try {
      const data = await api.logs();
      if (!order.current(ticket)) return;
      lines = (data && data.lines) || [];
      render();
    } catch (err) {
      if (!order.closed) ctx.fail(err);
    }
  }

  const stop = poll(load, POLL_MS);
  return () => {
    order.close();
    stop();
  };
}
