#pragma once

// File dialogs, as the operations see them: each transport brings its own
// (native dialogs in the window, downloads and a file picker in the
// headless bridge's page).

#include <string>
#include <vector>

#include "common/error.h"

namespace tavolin::app {

struct SaveDialog {
  std::string Title;
  std::string ProposedName;
};

struct FileFilter {
  std::string Name;                   // "OpenAPI or HAR (*.json, *.yaml, *.yml, *.har)"
  std::vector<std::string> Patterns;  // "*.yaml", ...
};

struct OpenDialog {
  std::string Title;
  std::string FilterName;     // "Tavolin export (*.json)"; "" = no filter
  std::string FilterPattern;  // "*.json"
  std::vector<FileFilter> MoreFilters;  // offered after the first, which is the one chosen at first
};

/// The transport's file dialogs. A cancelled dialog gives "" and no error.
/// Called on the thread that runs the operation (never the GTK main
/// thread); implementations block until the user has chosen.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> SaveFile(const SaveDialog& d) = 0;
  virtual Result<std::string> OpenFile(const OpenDialog& d) = 0;
};

/// Dialogs that are always cancelled (a transport without any).
class NoDialogs final : public Dialogs {
 public:
  Result<std::string> SaveFile(const SaveDialog&) override { return std::string(); }
  Result<std::string> OpenFile(const OpenDialog&) override { return std::string(); }
};

inline const SaveDialog kExportRoutesDialog{"Export routes", "tavolin-routes.json"};
inline const OpenDialog kImportRoutesDialog{
    "Import routes",
    "Tavolin export (*.json)",
    "*.json",
    {{"OpenAPI or HAR (*.json, *.yaml, *.yml, *.har)", {"*.json", "*.yaml", "*.yml", "*.har"}}}};
inline const SaveDialog kExportCADialog{"Save Tavolin CA certificate", "tavolin-ca.pem"};

}  // namespace tavolin::app
