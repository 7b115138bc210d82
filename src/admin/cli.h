// The command line of norvask-admin, the operator's tool: "norvask-admin <command> [options]".
//
// A subcommand is a table entry (Command) naming its options and a function that runs with the
// options already parsed: adding one means writing that function and listing it in Commands().
// Options are "--name value" or "--name=value"; "--help" (or "-h") prints a command's help.
// Results go to `out`, errors to `err`, each prefixed with the tool's and the command's names.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvask::admin {

inline constexpr std::string_view kToolName = "norvask-admin";

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the command ran and failed
inline constexpr int kExitUsage = 2;    // the command line is wrong

// How often an option may be given.
enum class OptionKind {
  Required,  // exactly once
  Optional,  // at most once
  Repeated,  // any number of times: "--schema a --schema b"
  Flag,      // at most once, without a value: "--json"
};

// One option of a subcommand: "--name VALUE" (or "--name" for a flag).
struct Option {
  std::string_view name;
  std::string_view value;  // placeholder shown in help, e.g. "FILE"; empty for a flag
  std::string_view help;
  OptionKind kind = OptionKind::Required;
};

// The parsed options of one run: every required option of the command is present.
class Args {
 public:
  explicit Args(std::map<std::string, std::string, std::less<>> values,
                std::map<std::string, std::vector<std::string>, std::less<>> lists = {})
      : values_(std::move(values)), lists_(std::move(lists)) {}
  // The value of a once-given option; empty when it was not given.
  const std::string& Get(std::string_view name) const;
  // Whether an option (or flag) was given.
  bool Has(std::string_view name) const;
  // The values of a repeated option, in command-line order.
  std::vector<std::string> GetAll(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

struct Command;

// What a running command writes to, and its two ways of failing.
class Context {
 public:
  Context(const Command& cmd, std::ostream& out, std::ostream& err)
      : cmd_(cmd), out_(out), err_(err) {}
  std::ostream& Out() { return out_; }
  std::ostream& Err() { return err_; }
  // "norvask-admin <command>: <msg>" and a pointer to the help; returns kExitUsage.
  int UsageError(std::string_view msg);
  // "norvask-admin <command>: <msg>"; returns kExitFailure.
  int Failure(std::string_view msg);

 private:
  const Command& cmd_;
  std::ostream& out_;
  std::ostream& err_;
};

struct Command {
  std::string_view name;
  std::string_view summary;      // one line in the tool's command list
  std::string_view description;  // the paragraph of the command's help
  std::vector<Option> options;
  std::function<int(const Args&, Context&)> run;
};

// Every subcommand, in the order the tool's help lists them.
const std::vector<Command>& Commands();

// Runs the tool on its arguments (the program name left out); returns the exit status.
int Run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// A decimal 64-bit integer filling the whole text; nothing otherwise.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace norvask::admin
