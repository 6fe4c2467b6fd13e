// The requests column: composer, log list and detail pane.
export function initRequests() {}
