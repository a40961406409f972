/*
 * Turns the text form of a dialog template into a _DialogTemplate. ParseDialogTemplate feeds lines
 * one by one to ParseTemplateLine, which looks the first word up in the control table and the
 * trailing words in the style table. Results gather in the caller's record, so the dialog
 * statement must come before its controls. Parsing stops at the first malformed line, and whatever
 * earlier lines added stays in the record.
 */
#include "platform/ui/templates.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "platform/ui/listview.h"

namespace {

struct _ControlKind {
  const char* word;
  const char* className;
  DWORD style;
};

const _ControlKind kControlKinds[] = {
    {"static", "Static", 0},
    {"edit", kEditClass, 0},
    {"button", kButtonClass, BS_PUSHBUTTON},
    {"defbutton", kButtonClass, BS_DEFPUSHBUTTON},
    {"checkbox", kButtonClass, BS_AUTOCHECKBOX},
    {"check3", kButtonClass, BS_AUTO3STATE},
    {"groupbox", kButtonClass, BS_GROUPBOX},
    {"listbox", kListBoxClass, 0},
    {"droplist", kComboBoxClass, CBS_DROPDOWNLIST},
    {"progress", kProgressClass, 0},
    {"listview", kListViewClass, LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_SMALLICON | LVS_AUTOARRANGE | LVS_ALIGNLEFT},
};

const struct {
  const char* word;
  DWORD style;
} kStyleFlags[] = {
    {"password", ES_PASSWORD},   {"readonly", ES_READONLY}, {"multiline", ES_MULTILINE | ES_AUTOVSCROLL},
    {"vscroll", WS_VSCROLL},     {"disabled", WS_DISABLED}, {"center", SS_CENTER},
    {"visible", WS_VISIBLE},     {"hidden", 0},             {"marquee", PBS_MARQUEE},
    {"editlabels", LVS_EDITLABELS}, {"digits", ES_NUMBER},
};

// Reads a double-quoted string with \", \\, \n and \r escapes; false when
// malformed.
bool ReadQuoted(std::istream& in, std::string* out) {
  char c;
  // Extraction with >> skips blanks before the opening quote; in.get below keeps the blanks inside
  // the text.
  if (!(in >> c) || c != '"') return false;
  out->clear();
  while (in.get(c)) {
    if (c == '"') return true;
    if (c == '\\') {
      if (!in.get(c)) return false;
      if (c == 'n') c = '\n';
      if (c == 'r') c = '\r';
    }
    out->push_back(c);
  }
  return false;
}

bool ApplyStyleFlag(const std::string& word, DWORD* style) {
  auto flag = std::find_if(std::begin(kStyleFlags), std::end(kStyleFlags),
                           [&](const auto& candidate) { return word == candidate.word; });
  if (flag == std::end(kStyleFlags)) return false;
  // The table entry for "hidden" has no bits to add, so the bit is cleared here. A control starts
  // as WS_CHILD | WS_VISIBLE (0x50000000), and "hidden" leaves 0x40000000; of "hidden" and
  // "visible", the later word wins.
  if (word == "hidden") *style &= ~static_cast<DWORD>(WS_VISIBLE);
  *style |= flag->style;
  return true;
}

bool ReadStyleFlags(std::istream& in, DWORD* style) {
  std::string word;
  while (in >> word) {
    if (!ApplyStyleFlag(word, style)) return false;
  }
  return true;
}

// A dialog statement's flags, and its client size as "size <width> <height>".
bool ReadDialogOptions(std::istream& in, _DialogTemplate* parsed) {
  std::string word;
  while (in >> word) {
    if (word == "size") {
      if (!(in >> parsed->width >> parsed->height) || parsed->width <= 0 || parsed->height <= 0) return false;
    } else if (!ApplyStyleFlag(word, &parsed->style)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseTemplateLine(const std::string& line, _DialogTemplate* parsed) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word[0] == '#') return true;
  int id;
  std::string text;
  // The quoted text is required even when it is empty: a control without a caption is still
  // written with "".
  if (!(in >> id) || !ReadQuoted(in, &text)) return false;
  if (word == "dialog") {
    parsed->id = id;
    parsed->caption = text;
    return ReadDialogOptions(in, parsed);
  }
  auto kind = std::find_if(std::begin(kControlKinds), std::end(kControlKinds),
                           [&](const _ControlKind& candidate) { return word == candidate.word; });
  // An id of 0 means no dialog statement has been read yet, so a control is refused.
  if (kind == std::end(kControlKinds) || parsed->id == 0) return false;
  _ControlTemplate control{id, kind->className, text, kind->style | WS_CHILD | WS_VISIBLE};
  if (!ReadStyleFlags(in, &control.style)) return false;
  parsed->controls.push_back(control);
  return true;
}

bool ParseDialogTemplate(std::istream& in, _DialogTemplate* parsed, std::string* badLine) {
  std::string line;
  while (std::getline(in, line)) {
    if (!ParseTemplateLine(line, parsed)) {
      if (badLine) *badLine = line;
      return false;
    }
  }
  return true;
}
