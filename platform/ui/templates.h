// The dialog templates of the resource directory (Service/resources), read
// from their text form: one statement a line,
//   dialog <id> "<caption>" [size <width> <height>] [flags]
//   <kind> <id> "<text>" [flags]
// where kind is static, edit, button, defbutton, checkbox, check3,
// groupbox, listbox, droplist or progress, flags are words such as password, disabled
// or marquee, and '#' starts a comment line. Service/resources/README.txt
// says how each backend lays the controls out.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

inline constexpr char kEditClass[] = "Edit";
inline constexpr char kButtonClass[] = "Button";
inline constexpr char kProgressClass[] = "msctls_progress32";
inline constexpr char kListBoxClass[] = "ListBox";
inline constexpr char kComboBoxClass[] = "ComboBox";

struct _ControlTemplate {
  int id;
  std::string className;
  std::string text;
  DWORD style;
};

struct _DialogTemplate {
  int id = 0;
  std::string caption;
  DWORD style = 0;
  int width = 320;  // the client area's size
  int height = 160;
  std::vector<_ControlTemplate> controls;
};

// Adds one line's statement to parsed; false when the line is malformed.
bool ParseTemplateLine(const std::string& line, _DialogTemplate* parsed);
// Reads every line of in into parsed; false at the first malformed line,
// which is given in *badLine when that is not null.
bool ParseDialogTemplate(std::istream& in, _DialogTemplate* parsed, std::string* badLine);
