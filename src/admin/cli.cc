/*
 * Turns the arguments of the tool into a call of one subcommand and its result into an exit
 * status. Run answers version and help requests itself and otherwise finds the command in the
 * Commands() table; runCommand then checks the arguments against that command's options and passes
 * them on as Args. Help is generated from the same table, so the options shown are the options
 * accepted. Messages about a wrong command line go to the error stream with kExitUsage, while
 * requested help goes to the output stream with kExitOK.
 */
#include "admin/cli.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "admin/key.h"
#include "base/version.h"

namespace norvask::admin {
namespace {

void toolUsage(std::ostream& os) {
  os << fmt::format("Usage: {} <command> [options]\n\n", kToolName)
     << "Administration of a norvask network.\n\nCommands:\n";
  size_t width = 0;
  for (const Command& c : Commands()) width = std::max(width, c.name.size());
  for (const Command& c : Commands()) {
    os << fmt::format("  {:<{}}  {}\n", c.name, width, c.summary);
  }
  os << fmt::format("\nRun '{} <command> --help' for the options of a command, '{} --version' "
                    "for the version.\n",
                    kToolName, kToolName);
}

std::string optionSynopsis(const Option& o) {
  if (o.kind == OptionKind::Flag) return fmt::format("--{}", o.name);
  return fmt::format("--{} {}", o.name, o.value);
}

// The option as the usage line shows it: optional ones in brackets, repeated ones with "...".
std::string usageSynopsis(const Option& o) {
  switch (o.kind) {
    case OptionKind::Required: return optionSynopsis(o);
    case OptionKind::Repeated: return fmt::format("[{}]...", optionSynopsis(o));
    default: return fmt::format("[{}]", optionSynopsis(o));
  }
}

void commandUsage(const Command& cmd, std::ostream& os) {
  os << fmt::format("Usage: {} {}", kToolName, cmd.name);
  for (const Option& o : cmd.options) os << " " << usageSynopsis(o);
  os << "\n\n" << cmd.description << "\n";
  if (cmd.options.empty()) return;
  os << "\nOptions:\n";
  size_t width = 0;
  for (const Option& o : cmd.options) width = std::max(width, optionSynopsis(o).size());
  // For a width of 10 this is a line break and 14 spaces: the indent of 2, the column of 10 and
  // the gap of 2 that the format below puts before the help text.
  std::string continued(width + 5, ' ');  // a line break, then the options' indent
  continued.front() = '\n';
  for (const Option& o : cmd.options) {
    std::string help(o.help);
    // The search resumes after the line break just inserted; starting at `at` would find that one
    // again without end.
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      help.replace(at, 1, continued);
    }
    os << fmt::format("  {:<{}}  {}\n", optionSynopsis(o), width, help);
  }
}

// The pointer leads into the static table behind Commands(), so it stays valid for the rest of the
// run.
const Command* findCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "-help"; }

int runCommand(const Command& cmd, std::span<const std::string_view> args, std::ostream& out,
               std::ostream& err) {
  Context ctx(cmd, out, err);
  // Help wins wherever it stands, before anything is checked, so it also works on an otherwise
  // wrong line. It even wins in the place of an option's value.
  if (std::any_of(args.begin(), args.end(), isHelp)) {
    commandUsage(cmd, out);
    return kExitOK;
  }
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) {
      return ctx.UsageError(fmt::format("unexpected argument \"{}\"", arg));
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    // Only the first "=" splits, so a base64 value keeps its own trailing ones: "--name=ab=="
    // gives "ab==". "--name=" gives an empty value, which counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto known = std::find_if(cmd.options.begin(), cmd.options.end(),
                              [&](const Option& o) { return o.name == name; });
    if (known == cmd.options.end()) {
      return ctx.UsageError(fmt::format("unknown option --{}", name));
    }
    if (known->kind == OptionKind::Flag) {
      if (value) return ctx.UsageError(fmt::format("--{} takes no value", name));
      // The text only fills the slot in the map; having a value here also keeps a flag from taking
      // the next argument.
      value = "true";
    }
    if (!value) {
      if (i + 1 >= args.size()) return ctx.UsageError(fmt::format("--{} needs a value", name));
      // The next argument is taken as it is, even with a leading dash, so "--power -5" reaches the
      // command as "-5".
      value = args[++i];
    }
    if (known->kind == OptionKind::Repeated) {
      lists[std::string(name)].emplace_back(*value);
      continue;
    }
    // emplace keeps the first value and reports the second, which covers repeated flags as well.
    if (!values.emplace(std::string(name), std::string(*value)).second) {
      return ctx.UsageError(fmt::format("--{} given more than once", name));
    }
  }
  for (const Option& o : cmd.options) {
    if (o.kind == OptionKind::Required && !values.contains(o.name)) {
      return ctx.UsageError(fmt::format("--{} is required", o.name));
    }
  }
  // Runs after parsing and before the command, so a usage error is reported without it and the
  // command can count on its having succeeded.
  if (Status s = InitCrypto(); !s) return ctx.Failure(s.error().Message());
  return cmd.run(Args(std::move(values), std::move(lists)), ctx);
}

}  // namespace

const std::string& Args::Get(std::string_view name) const {
  // Static, because the function returns a reference that must outlive the call when the option is
  // absent.
  static const std::string empty;
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

bool Args::Has(std::string_view name) const {
  return values_.contains(name) || lists_.contains(name);
}

std::vector<std::string> Args::GetAll(std::string_view name) const {
  auto it = lists_.find(name);
  return it == lists_.end() ? std::vector<std::string>{} : it->second;
}

int Context::UsageError(std::string_view msg) {
  err_ << fmt::format("{} {}: {}\nRun '{} {} --help' for usage.\n", kToolName, cmd_.name, msg,
                      kToolName, cmd_.name);
  return kExitUsage;
}

int Context::Failure(std::string_view msg) {
  err_ << fmt::format("{} {}: {}\n", kToolName, cmd_.name, msg);
  return kExitFailure;
}

int Run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // The same text as for --help, but as an error: no command was given.
  if (args.empty()) {
    toolUsage(err);
    return kExitUsage;
  }
  std::string_view first = args.front();
  if (first == "--version" || first == "-version" || first == "version") {
    out << fmt::format("{} {} (commit {}, built {})\n", kToolName, version::Full(),
                       version::Commit().empty() ? "unknown" : version::Commit(),
                       version::BuildTime().empty() ? "unknown" : version::BuildTime());
    return kExitOK;
  }
  if (isHelp(first) || first == "help") {
    if (first == "help" && args.size() > 1) {
      if (const Command* cmd = findCommand(args[1])) {
        commandUsage(*cmd, out);
        return kExitOK;
      }
      err << fmt::format("{}: unknown command \"{}\"\n", kToolName, args[1]);
      return kExitUsage;
    }
    toolUsage(out);
    return kExitOK;
  }
  const Command* cmd = findCommand(first);
  if (cmd == nullptr) {
    err << fmt::format("{}: unknown command \"{}\"\nRun '{} --help' for usage.\n", kToolName,
                       first, kToolName);
    return kExitUsage;
  }
  return runCommand(*cmd, args.subspan(1), out, err);
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // from_chars stops at the first character that does not fit and still reports success, so "12x"
  // is caught only by ptr != end. A number beyond 64 bits, such as 9223372036854775808, is caught
  // by ec.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace norvask::admin
