// The language control of the settings dialog's appearance panel.

import { currentLocale, pickText, setLocale, type Locale } from "./i18n";

const label = { en: "Language", de: "Sprache" };
const note = {
  en: "English is the default. Choose the language used throughout Velmorane.",
  de: "Englisch ist der Standard. Wähle hier die Sprache für die gesamte Velmorane-Oberfläche.",
};
const options: Array<[Locale, string]> = [
  ["en", "English"],
  ["de", "Deutsch"],
];

// Builds the control in the current language. A change stores the language
// and announces it; onChanged lets the dialog re-label itself and rebuild
// the panel that holds this control.
export function languageControl(doc: Document, onChanged: (locale: Locale) => void = () => {}): HTMLElement {
  const locale = currentLocale();
  const field = doc.createElement("label");
  field.className = "settings-field settings-language";
  const title = doc.createElement("span");
  title.className = "settings-field-label";
  title.textContent = pickText(label, locale);
  const hint = doc.createElement("span");
  hint.className = "settings-field-note";
  hint.textContent = pickText(note, locale);
  const select = doc.createElement("select");
  select.className = "settings-language-select";
  // Each language is named in its own words, in either language.
  select.dataset.i18nSkip = "";
  for (const [value, text] of options) {
    const option = doc.createElement("option");
    option.value = value;
    option.textContent = text;
    option.selected = value === locale;
    select.append(option);
  }
  select.addEventListener("change", () => {
    const next: Locale = select.value === "de" ? "de" : "en";
    setLocale(next);
    onChanged(next);
  });
  field.append(title, hint, select);
  return field;
}
