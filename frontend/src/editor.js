// The editor column: match, auth and response bands, the code editor, the
// status bar and the state panel.
export function initEditor() {}
