// Small DOM helpers. Text always goes in as text nodes or properties, never
// as markup: usernames, reasons and log lines come from other people.

// h('div', {class: 'row', title: key, onclick: fn}, child, 'text', …)
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else el[key] = value;
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
}

// Replaces an element's children.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

export function card(title, ...body) {
  const heading = h('h2', null, title);
  return h('section', { class: 'card' }, heading, ...body);
}

// kind: 'primary', 'secondary' or 'danger'.
export function button(label, kind, onclick, extra) {
  return h('button', { type: 'button', class: `btn btn-${kind}`, onclick, ...extra }, label);
}

// The first `n` characters and an ellipsis, the whole text as tooltip.
export function short(text, n) {
  const s = String(text ?? '');
  return s.length > n ? `${s.slice(0, n)}…` : s;
}

export function mono(text, n) {
  return h('span', { class: 'mono', title: n ? String(text ?? '') : undefined }, n ? short(text, n) : text);
}

export const none = () => h('div', { class: 'muted' }, 'none');

// Runs the async `load` now and then every `ms` until the returned function
// is called. A tick is skipped while the previous load still runs, so a slow
// node is not asked ever more often (and each answer gets to render).
export function poll(load, ms) {
  let running = false;
  const tick = () => {
    if (running) return;
    running = true;
    load().finally(() => {
      running = false;
    });
  };
  tick();
  const timer = setInterval(tick, ms);
  return () => clearInterval(timer);
}

// Orders the loads of one tab: each load takes a ticket, and only the
// newest ticket of an open tab may render, so an answer overtaken by a newer
// load (or arriving after the tab closed) is dropped.
export function loads() {
  let seq = 0;
  let closed = false;
  return {
    ticket: () => ++seq,
    current: (ticket) => !closed && ticket === seq,
    close: () => {
      closed = true;
    },
    get closed() {
      return closed;
    },
  };
}
