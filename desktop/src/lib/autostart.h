// Start at login as an XDG autostart entry: a desktop entry file named after the product name in
// the user's autostart folder (<config home>/autostart), whose command line is the program's own
// path followed by "--hidden". Enable, disable and the query whether it is enabled; each gives an
// error text that the page shows unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvella_desktop::lib {

class Autostart {
 public:
  // `folder`: the autostart folder; `program`: the absolute path of the program to start.
  Autostart(std::string folder, std::string product_name, std::string program);

  [[nodiscard]] std::expected<void, std::string> enable() const;
  [[nodiscard]] std::expected<void, std::string> disable() const;
  [[nodiscard]] std::expected<bool, std::string> is_enabled() const;

  const std::string& entry_path() const { return path_; }
  // The entry's text.
  [[nodiscard]] std::string entry() const;

 private:
  std::string folder_;
  std::string name_;
  std::string program_;
  std::string path_;
};

// <config home>/autostart, where config home is $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. Fails when neither can be had.
[[nodiscard]] std::expected<std::string, std::string> autostart_folder();

// `arg` as one argument of a desktop entry's Exec key (quoted where the format asks for it), with
// the escaping of the key's string value applied.
[[nodiscard]] std::string exec_argument(std::string_view arg);

}  // namespace corvella_desktop::lib
