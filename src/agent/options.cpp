#include "agent/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace nimbrel {
namespace {

enum class OptionKind { kText, kSwitch };

// Stores a text option's value in the record.
using StoreValue = void (*)(Options& opts, std::string_view value);

struct OptionDefinition {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
  StoreValue store;  // nullptr for the switch -help
};

// The member pointer is a template argument, so each instantiation is a plain function that fits
// StoreValue and can stand in the constexpr table.
template <std::string Options::*field>
void storeText(Options& opts, std::string_view value) {
  opts.*field = std::string(value);
}

void storeProvider(Options& opts, std::string_view value) {
  opts.Provider = parseCloudProvider(value);
}

// The options in their order of registration; the usage lists them sorted by name.
constexpr std::array kOptionTable{
    OptionDefinition{"url", OptionKind::kText, "WebSocket服务器地址", storeText<&Options::WSURL>},
    OptionDefinition{"uid", OptionKind::kText, "用户ID", storeText<&Options::UserID>},
    OptionDefinition{"aid", OptionKind::kText, "账户ID", storeText<&Options::AccountID>},
    OptionDefinition{"id", OptionKind::kText, "实例ID", storeText<&Options::InstanceID>},
    OptionDefinition{"type", OptionKind::kText, "实例类型", storeText<&Options::InstanceType>},
    OptionDefinition{"region", OptionKind::kText, "区域", storeText<&Options::Region>},
    OptionDefinition{"ip", OptionKind::kText, "公网IP", storeText<&Options::IPv4>},
    OptionDefinition{"provider", OptionKind::kText, "云服务商 (aws/linode/digitalocean)",
                     storeProvider},
    OptionDefinition{"help", OptionKind::kSwitch, "显示帮助", nullptr},
};

// Matches the whole name, case included. The result points into the static table and is nullptr
// when the name is unknown.
const OptionDefinition* findOption(std::string_view name) {
  const auto found =
      std::find_if(kOptionTable.begin(), kOptionTable.end(),
                   [&](const OptionDefinition& definition) { return definition.name == name; });
  return found == kOptionTable.end() ? nullptr : &*found;
}

// The result points into the caller's array, so it is valid only as long as that array is.
const ExtraOption* findExtra(std::span<const ExtraOption> extras, std::string_view name) {
  const auto found = std::find_if(extras.begin(), extras.end(),
                                  [&](const ExtraOption& extra) { return extra.name == name; });
  return found == extras.end() ? nullptr : &*found;
}

// Any other spelling, "yes" or the empty text of "-help=" included, gives nullopt, which the
// parser reports as an error.
std::optional<bool> parseBoolean(std::string_view value) {
  static constexpr std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kOn), std::end(kOn), value) != std::end(kOn)) return true;
  if (std::find(std::begin(kOff), std::end(kOff), value) != std::end(kOff)) return false;
  return std::nullopt;
}

// What one step of the parser found.
enum class Step { kContinue, kStop, kHelp, kError };

// Keeps a reference to the arguments and a view of the extras, so both must outlive it. Call
// parseNext() for as long as it returns kContinue. An option given twice keeps its last value,
// since each store overwrites the one before.
class CommandLineParser {
 public:
  CommandLineParser(const std::vector<std::string>& args, std::span<const ExtraOption> extras)
      : args_(args), extras_(extras) {}

  // Consumes one option and, for a text option without an equals sign, the argument after it.
  // "-uid a", "-uid=a" and "--uid=a" all store the same value.
  Step parseNext() {
    if (next_ >= args_.size()) return Step::kStop;
    const std::string_view argument = args_[next_];
    // A plain word, an empty argument or a lone "-" ends the options: in "-uid u1 word -aid a1"
    // the -aid is never looked at.
    if (argument.size() < 2 || argument[0] != '-') return Step::kStop;
    std::string_view name = argument.substr(1);
    if (name[0] == '-') {
      if (argument.size() == 2) {  // a lone "--" ends the options and is consumed
        ++next_;
        return Step::kStop;
      }
      name.remove_prefix(1);
    }
    // One or two dashes have been removed by now, so this rejects "---uid", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", argument));
    }
    // Moving on here leaves next_ at the argument that may turn out to be this option's value.
    ++next_;

    std::optional<std::string_view> value;
    // Only the first equals sign splits: "-uid=a=b" gives the name "uid" and the value "a=b".
    const std::size_t equals = name.find('=', 1);
    if (equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const OptionDefinition* definition = findOption(name);
    // The agent's own options win over an extra of the same name.
    const ExtraOption* extra = definition == nullptr ? findExtra(extras_, name) : nullptr;
    if (definition == nullptr && extra == nullptr) {
      // "h" is not in the table, so it means help only when no extra has that name. It ends the
      // parse at once, while -help only sets a flag and lets the parse go on.
      if (name == "h") return Step::kHelp;
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const bool isSwitch = definition ? definition->kind == OptionKind::kSwitch : extra->isSwitch;
    if (isSwitch) {
      // A switch takes a value only after an equals sign; it never consumes the next argument.
      const std::optional<bool> on = value ? parseBoolean(*value) : true;
      if (!on) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
      }
      if (definition) {
        // The last one counts: "-help -help=false" shows no help.
        help_ = *on;
      } else if (*on) {
        extraValues_[std::string(name)] = "true";
      } else {
        // Switching off removes the entry, so "-json -json=false" leaves the same map as not
        // giving -json at all.
        extraValues_.erase(std::string(name));
      }
      return Step::kContinue;
    }
    // "-uid=" does have a value, the empty text, so it passes here and ends up the same as an
    // option that was not given.
    if (!value) {
      if (next_ >= args_.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args_[next_++];  // whatever it looks like, even "-uid"
    }
    if (definition) {
      // store is not null here: the one entry without it is a switch, and switches have returned
      // above.
      definition->store(options_, *value);
    } else {
      extraValues_[std::string(name)] = std::string(*value);
    }
    return Step::kContinue;
  }

  Options& options() { return options_; }
  std::map<std::string, std::string>& extraValues() { return extraValues_; }
  bool help() const { return help_; }
  const std::string& error() const { return error_; }

 private:
  Step fail(std::string message) {
    error_ = std::move(message);
    return Step::kError;
  }

  const std::vector<std::string>& args_;
  std::span<const ExtraOption> extras_;
  std::size_t next_ = 1;  // args_[0] is the invocation name
  Options options_;
  std::map<std::string, std::string> extraValues_;
  bool help_ = false;
  std::string error_;
};

}  // namespace

std::string usageText(std::string_view program) {
  std::string text =
      fmt::format("Nimbrel - 云实例监控客户端\n\n用法:\n  {} [选项]\n\n选项:\n", program);
  text += optionListing();
  text += fmt::format(
      "\n示例:\n"
      "  # AWS 实例\n"
      "  {0} -url ws://server:8080/ws -uid user123 -aid acc456 -id i-123 -type t2.micro "
      "-region us-east-1 -provider aws\n"
      "\n  # Linode 实例\n"
      "  {0} -url ws://server:8080/ws -uid user123 -aid acc456 -provider linode\n"
      "\n  # DigitalOcean 实例\n"
      "  {0} -url ws://server:8080/ws -uid user123 -aid acc456 -type s-1vcpu-1gb -region sgp1 "
      "-provider digitalocean\n"
      "\n  # 自动检测云服务商\n"
      "  {0} -url ws://server:8080/ws -uid user123 -aid acc456\n",
      program);
  return text;
}

void usage(std::string_view program, std::FILE* err) {
  const std::string text = usageText(program);
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

// The values are matched by position, so their order has to follow ReportRequest's; two
// neighbouring texts swapped by mistake would still compile.
ReportRequest reportRequestOf(const Options& opts) {
  return ReportRequest{opts.UserID, opts.AccountID, opts.InstanceID, opts.InstanceType,
                       opts.Region, opts.IPv4,      opts.Provider};
}

std::string optionListing(std::span<const ExtraOption> extras) {
  // The views point into the option table and the caller's extras, both of which outlive this
  // local list.
  struct Entry {
    std::string_view name;
    bool takesText;
    std::string_view help;
  };
  std::vector<Entry> listing;
  for (const OptionDefinition& definition : kOptionTable) {
    listing.push_back({definition.name, definition.kind == OptionKind::kText, definition.help});
  }
  for (const ExtraOption& extra : extras)
    listing.push_back({extra.name, !extra.isSwitch, extra.help});
  // Names compare byte by byte, which lists the agent's own as aid, help, id, ip, provider,
  // region, type, uid, url; an extra such as "json" falls between ip and provider.
  std::sort(listing.begin(), listing.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string text;
  for (const Entry& entry : listing) {
    text += fmt::format("  -{}{}\n    \t{}\n", entry.name, entry.takesText ? " string" : "",
                        entry.help);
  }
  return text;
}

ParsedCommandLine parseOptionsWith(const std::vector<std::string>& args,
                                   std::span<const ExtraOption> extras,
                                   const std::function<std::string(std::string_view)>& usageFor,
                                   std::FILE* err) {
  // With no arguments at all the program name is empty, and the parser, which starts at index 1,
  // stops at its first step.
  const std::string program = args.empty() ? std::string() : args[0];
  const auto printUsage = [&] {
    const std::string text = usageFor(program);
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
  };
  CommandLineParser parser(args, extras);
  ParsedCommandLine result;
  for (;;) {
    const Step step = parser.parseNext();
    if (step == Step::kContinue) continue;
    if (step == Step::kHelp) {
      printUsage();
      result.exitStatus = 0;
      return result;
    }
    if (step == Step::kError) {
      std::fputs((parser.error() + "\n").c_str(), err);
      printUsage();
      result.exitStatus = 2;
      return result;
    }
    break;
  }
  // Tested only after the whole parse, so an error later on the line wins: "-help -bogus" exits
  // with 2, "-help" alone with 0.
  if (parser.help()) {
    printUsage();
    result.exitStatus = 0;
    return result;
  }
  // exitStatus stays unset on this path, which tells the caller to run. The parser is not read
  // again after these moves.
  result.options = std::move(parser.options());
  result.extras = std::move(parser.extraValues());
  return result;
}

ParsedCommandLine parseOptions(const std::vector<std::string>& args, std::FILE* err) {
  return parseOptionsWith(args, {}, usageText, err);
}

}  // namespace nimbrel
