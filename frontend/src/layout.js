// The three resizable columns and the log splitter, stored under "tavolin.layout".
export function initLayout() {}
