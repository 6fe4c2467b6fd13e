// The one CodeMirror view of the editor column. Every route gets its own
// EditorState (document, selection, undo history) that is swapped into this
// view; the language sits in a compartment so that changing the response
// type never rebuilds the state and never loses its history.
import { EditorState, Compartment, Prec } from "@codemirror/state";
import {
  EditorView, keymap, lineNumbers, highlightActiveLineGutter, highlightSpecialChars, drawSelection,
  dropCursor, rectangularSelection, crosshairCursor, highlightActiveLine,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import {
  foldGutter, indentOnInput, syntaxHighlighting, defaultHighlightStyle, bracketMatching, foldKeymap,
  indentUnit,
} from "@codemirror/language";
import { closeBrackets, autocompletion, closeBracketsKeymap, completionKeymap } from "@codemirror/autocomplete";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { lintGutter, lintKeymap, setDiagnostics } from "@codemirror/lint";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { xml } from "@codemirror/lang-xml";
import { oneDark } from "@codemirror/theme-one-dark";

const language = new Compartment();
const theme = new Compartment();

// One Dark in the dark colour scheme; in the light one the editor's own
// light look with the fallback highlight style.
const lightScheme = globalThis.matchMedia?.("(prefers-color-scheme: light)");
const isLight = () => !!lightScheme?.matches;
const lightTheme = EditorView.theme(
  {
    "&": { backgroundColor: "var(--editor)", color: "var(--text)" },
    ".cm-gutters": { backgroundColor: "var(--panel)", color: "var(--muted)", borderRight: "1px solid var(--border)" },
    ".cm-activeLine": { backgroundColor: "rgba(47, 111, 219, 0.06)" },
    ".cm-activeLineGutter": { backgroundColor: "rgba(47, 111, 219, 0.1)" },
  },
  { dark: false },
);
const themeFor = () => (isLight() ? lightTheme : oneDark);

/** The language support for a response type: "" is a script. */
function languageFor(type) {
  switch (type) {
    case "":
      return javascript();
    case "json":
      return json();
    case "xml":
      return xml();
    default:
      return [];
  }
}

// Fitting the editor into its flex cell and giving the lint gutter and its
// tooltip the page's colours; everything else is One Dark as published.
const fit = EditorView.theme({
  "&": { height: "100%", fontSize: "13px" },
  ".cm-scroller": { fontFamily: "var(--mono-font)", lineHeight: "1.5" },
  ".cm-gutter-lint": { width: "14px" },
  ".cm-tooltip.cm-tooltip-lint": {
    fontFamily: "var(--mono-font)",
    fontSize: "12px",
    border: "1px solid var(--border)",
    borderRadius: "4px",
    overflow: "hidden",
  },
  ".cm-diagnostic-error": { borderLeftColor: "var(--error)" },
});

let hooks = { onChange: () => {}, save: () => {} };

function extensions(type) {
  return [
    Prec.highest(
      keymap.of([
        { key: "Mod-s", preventDefault: true, run: () => (hooks.save(false), true) },
        { key: "Mod-Enter", preventDefault: true, run: () => (hooks.save(true), true) },
      ]),
    ),
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    foldGutter(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    bracketMatching(),
    closeBrackets(),
    autocompletion(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    keymap.of([
      ...closeBracketsKeymap,
      ...defaultKeymap,
      ...searchKeymap,
      ...historyKeymap,
      ...foldKeymap,
      ...completionKeymap,
      ...lintKeymap,
    ]),
    language.of(languageFor(type)),
    theme.of(themeFor()),
    fit,
    lintGutter(),
    EditorState.tabSize.of(2),
    indentUnit.of("  "),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) hooks.onChange(u.state.doc.toString());
    }),
  ];
}

/** A fresh editor state for a route's text, in the language of its type. */
export function freshState(doc, type) {
  return EditorState.create({ doc, extensions: extensions(type) });
}

/**
 * Creates the view inside `parent` with an empty document. `onChange(text)`
 * runs after every change of the document, `save(replay)` on Mod-S/Mod-Enter.
 */
export function createView(parent, h) {
  hooks = h;
  const view = new EditorView({ state: freshState("", ""), parent });
  lightScheme?.addEventListener?.("change", () => setTheme(view));
  return view;
}

/** Gives the shown state the theme of the colour scheme now in force. */
export function setTheme(view) {
  view.dispatch({ effects: theme.reconfigure(themeFor()) });
}

/** Swaps the language of the shown state (no change to the text or history). */
export function setLanguage(view, type) {
  view.dispatch({ effects: language.reconfigure(languageFor(type)) });
}

/** Clears the diagnostics of the shown state. */
export function clearDiagnostics(view) {
  view.dispatch(setDiagnostics(view.state, []));
}

/**
 * One error diagnostic for a problem: the whole document for line 0, else
 * from the column (1-based) to the end of the line, never empty unless the
 * line is.
 */
export function showDiagnostic(view, problem) {
  const doc = view.state.doc;
  let from = 0;
  let to = doc.length;
  if (problem.line > 0) {
    const line = doc.line(Math.min(problem.line, doc.lines));
    from = Math.min(line.from + Math.max((problem.column ?? 0) - 1, 0), line.to);
    to = Math.max(line.to, from);
    if (from === to && from !== 0) from = Math.max(from - 1, line.from);
  }
  view.dispatch(setDiagnostics(view.state, [{ from, to, severity: "error", message: problem.message }]));
}
