// A WebSocket connection's entry in the detail pane: its conversation, the
// messages both ways in order with their times and sizes (text as sent,
// binary as base64), and how the connection ended. The entry comes again
// as the conversation goes on; the pane redraws it then.
import { el, timeOfDay } from "./dom.js";

function sizeText(n) {
  return n === 1 ? "1 byte" : `${n} bytes`;
}

/** "open", or how it ended: "closed 4000 “bye” by the server". */
export function connectionState(ws) {
  if (ws.open) return "open";
  const who = ws.closedBy === "client" ? " by the client" : ws.closedBy === "server" ? " by the server" : "";
  const reason = ws.closeReason ? ` “${ws.closeReason}”` : "";
  return `closed ${ws.closeCode}${reason}${who}`;
}

function message(m) {
  const inbound = m.dir === "in";
  const text = m.binary ? "(binary, base64)\n" + m.data : m.data;
  return el("div", { class: "ws-msg " + (inbound ? "in" : "out") },
    el("span", { class: "ws-meta muted mono" },
      (inbound ? "→ " : "← ") + timeOfDay(m.time) + " · " + sizeText(m.size) + (m.cut ? " · cut in log" : "")),
    el("pre", { class: "block mono ws-data" }, text === "" ? " " : text));
}

/** The "Conversation" section of a WebSocket entry. */
export function conversation(e) {
  const ws = e.websocket;
  const facts = [
    connectionState(ws),
    `${ws.received} received`,
    `${ws.sent} sent`,
  ];
  if (ws.dropped > 0) facts.push(`${ws.dropped} older not kept`);
  const list = ws.messages.length
    ? el("div", { class: "ws-list" }, ws.messages.map(message))
    : el("div", { class: "none muted" }, "no messages yet");
  return el("section", { class: "conversation" },
    el("h4", {}, "Conversation"),
    el("div", { class: "ws-facts muted" }, facts.join(" · ")),
    list);
}
