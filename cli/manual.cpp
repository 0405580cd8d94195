/*
 * Turns the --help text into a roff manual page and a bash completion script, which makes the
 * layout of that text an input format. Small helpers cut it into lines and classify them by
 * indentation, colons and double spaces. The manual page is written in one pass that remembers
 * which kind of block it is in, while the completion first gathers the options into a list. The
 * helpers pass views into the caller's text, which must stay alive during the call; the results
 * are strings of their own.
 */
#include "manual.hpp"

#include <cctype>
#include <optional>
#include <vector>

namespace respondo::cli {
namespace {

// Blank lines are kept as empty views because they separate blocks, but a final newline adds no
// extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A line of spaces alone yields its full length, so callers must compare the result with the size
// before indexing. An empty line yields 0, the same as a line of unindented text.
std::size_t indent_of(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Text for roff: backslashes and minus signs escaped, no line beginning with a control character.
std::string roff(std::string_view text) {
  // The guard against control characters looks at the start of the text alone, so callers pass one
  // line at a time. `\e` prints a backslash, and `\-` prints a real minus, so that options copied
  // from the page still work.
  std::string out;
  if (text.starts_with('.') || text.starts_with('\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "Options:" alone on a line begins a section; so does "Middleware scripts: ..." at the start
// of a paragraph (a label of a few words).
std::optional<std::pair<std::string_view, std::string_view>> heading_of(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view label = line.substr(0, colon);
  const std::string_view rest = trimmed(line.substr(colon + 1));
  int words = 1;
  for (char c : label) {
    if (c == ' ') {
      ++words;
    } else if (!std::isalpha(static_cast<unsigned char>(c)) && c != '(' && c != ')') {
      return std::nullopt;
    }
  }
  // Three words are just enough for "Configuration file (TOML)". The capital and the letters-only
  // label keep ordinary sentences with a colon from becoming sections.
  if (words > 3 || !std::isupper(static_cast<unsigned char>(label[0]))) return std::nullopt;
  if (!rest.empty() && colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
  return std::pair{label, rest};
}

// Capitals throughout mark a value: FILE and N qualify, --config does not. Empty words, which
// arise between adjacent separators, are refused.
bool is_placeholder(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An entry of an indented list: "  -c, --config FILE    text" or "  [listener]      text". An
// option entry may stand deeper ("      --init ..."); deeper lines go on the entry before.
bool is_entry(std::string_view line) {
  const auto indent = indent_of(line);
  // The size check comes first so that a blank line is never indexed.
  return indent < line.size() && (indent == 2 || line[indent] == '-');
}

std::pair<std::string_view, std::string_view> split_entry(std::string_view line) {
  const std::string_view body = trimmed(line);
  // The first double space ends the tag, so single spaces may occur inside it. "--middleware FILE"
  // has no gap and gets an empty text; its description follows on deeper lines.
  const auto gap = body.find("  ");
  if (gap == std::string_view::npos) return {body, {}};
  return {body.substr(0, gap), trimmed(body.substr(gap))};
}

// "-c, --config FILE" in bold, its placeholder in italics.
std::string option_tag(std::string_view tag) {
  std::string out;
  std::size_t start = 0;
  // The last word sets start to size() + 1, which ends the loop before substr could be called out
  // of range. "-c, --config FILE" becomes three words, the comma staying in bold with "-c,".
  while (start <= tag.size()) {
    auto end = tag.find(' ', start);
    if (end == std::string_view::npos) end = tag.size();
    const std::string_view word = tag.substr(start, end - start);
    if (!out.empty()) out += ' ';
    if (is_placeholder(word)) {
      out += "\\fI" + roff(word) + "\\fR";
    } else {
      out += "\\fB" + roff(word) + "\\fR";
    }
    start = end + 1;
  }
  return out;
}

// One option with all its spellings; takes_file is set only together with takes_value.
struct Option {
  std::vector<std::string> names;
  bool takes_file = false;
  bool takes_value = false;
};

// The options of the "Options:" section, in their order.
std::vector<Option> options_of(std::string_view usage) {
  std::vector<Option> options;
  bool in_options = false;
  for (std::string_view line : lines_of(usage)) {
    // Any unindented line opens or closes the section, and blank lines leave it as it is.
    if (indent_of(line) == 0 && !line.empty()) {
      in_options = line == "Options:";
      continue;
    }
    if (!in_options || !is_entry(line) || line[indent_of(line)] != '-') continue;
    Option option;
    std::string_view tag = split_entry(line).first;
    std::size_t start = 0;
    while (start <= tag.size()) {
      // Splitting at commas and spaces alike turns "-c, --config FILE" into "-c", "", "--config"
      // and "FILE"; the empty word matches neither branch.
      auto end = tag.find_first_of(", ", start);
      if (end == std::string_view::npos) end = tag.size();
      const std::string_view word = tag.substr(start, end - start);
      if (word.starts_with('-')) {
        option.names.emplace_back(word);
      } else if (is_placeholder(word)) {
        option.takes_value = true;
        option.takes_file = option.takes_file || word == "FILE" || word == "DIR";
      }
      start = end + 1;
    }
    options.push_back(std::move(option));
  }
  return options;
}

}  // namespace

std::string manual_page(std::string_view usage, std::string_view version) {
  std::string out;
  out += ".\\\" Made by respondo --manpage from its --help text.\n";
  out += ".TH RESPONDO 1 \"\" \"respondo " + roff(version) + "\" \"User Commands\"\n";
  // Turns off hyphenation and justifies to the left only, so option names are not broken and
  // spaces are not stretched.
  out += ".nh\n.ad l\n.SH NAME\n";
  out +=
      "respondo, respondesk \\- local mock HTTP API server, headless or with a desktop console\n";

  enum class Block { none, text, list };
  // A blank line resets this to none. While it is text, further lines belong to the paragraph and
  // are not tested as headings or entries.
  Block block = Block::none;
  bool described = false;
  // True from the first plain paragraph until the next heading, which is where the respondesk
  // paragraph is inserted to close the description.
  bool in_description = false;
  bool open_entry = false;
  bool key_entry = false;
  for (std::string_view line : lines_of(usage)) {
    if (trimmed(line).empty()) {
      block = Block::none;
      open_entry = false;
      continue;
    }
    if (line.starts_with("Usage: ")) {
      std::string_view synopsis = trimmed(line.substr(7));
      const auto space = synopsis.find(' ');
      out += ".SH SYNOPSIS\n.B " + roff(synopsis.substr(0, space)) + "\n";
      if (space != std::string_view::npos) out += roff(trimmed(synopsis.substr(space))) + "\n";
      out += ".br\n.B respondesk\n[\\fIthe same options\\fR]\n";
      continue;
    }
    if (indent_of(line) == 0) {
      std::string_view text = line;
      if (block != Block::text) {
        open_entry = false;
        if (auto heading = heading_of(line)) {
          if (in_description) {
            out +=
                ".PP\n\\fBrespondesk\\fR opens the desktop console, with the engine inside;\n"
                "it takes the same options.\n";
            in_description = false;
          }
          out += ".SH " + roff(upper(heading->first)) + "\n";
          if (heading->second.empty()) {
            block = Block::none;
            continue;
          }
          // The label has moved into the section title, so the rest has to open a sentence:
          // "Middleware scripts: the script sees" becomes the title MIDDLEWARE SCRIPTS and "The
          // script sees".
          text = heading->second;
          if (!text.empty()) {
            out +=
                ".PP\n" +
                roff(std::string(
                         1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) +
                     std::string(text.substr(1))) +
                "\n";
            block = Block::text;
            continue;
          }
        } else if (!described) {
          out += ".SH DESCRIPTION\n";
          described = in_description = true;
        }
        out += ".PP\n";
        block = Block::text;
      }
      out += roff(text) + "\n";
      continue;
    }
    if (is_entry(line) && !(block == Block::text)) {
      auto [tag, text] = split_entry(line);
      out += ".TP\n";
      out += tag.starts_with('-') ? option_tag(tag) : "\\fB" + roff(tag) + "\\fR";
      out += "\n";
      if (!text.empty()) out += roff(text) + "\n";
      block = Block::list;
      open_entry = true;
      // Decides how the deeper lines that follow are joined: with breaks for a key, flowing for an
      // option.
      key_entry = !tag.starts_with('-');
      continue;
    }
    // A deeper line goes on the entry before: an option's text flows on, a key's lines stay as
    // they are in --help (each may name another key). In a paragraph it is a line of its own.
    if (block == Block::text || !open_entry || key_entry) out += ".br\n";
    out += roff(trimmed(line)) + "\n";
  }
  return out;
}

std::string bash_completion(std::string_view usage) {
  const auto options = options_of(usage);
  std::string words;
  std::string file_options;
  std::string value_options;
  for (const auto& option : options) {
    for (const auto& name : option.names) {
      if (!words.empty()) words += ' ';
      words += name;
      // The names of one option go to one list, joined with "|" as a case pattern: --config and
      // --middleware lead to file names, --port to the other list. Options without a value are
      // offered as words only.
      std::string& list = option.takes_file ? file_options : value_options;
      if (option.takes_value) list += (list.empty() ? "" : "|") + name;
    }
  }
  std::string out;
  out += "# bash completion for respondo and respondesk, made by respondo --bash-completion\n";
  out += "_respondo() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  case $prev in\n";
  // An empty pattern would be a syntax error in the generated case statement, so the branch is
  // left out when no option needs it.
  if (!file_options.empty()) {
    out += "    " + file_options + ")\n";
    out += "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
    out += "      return ;;\n";
  }
  if (!value_options.empty()) {
    out += "    " + value_options + ")\n";
    // After an option such as --port nothing is suggested, and the return keeps the option names
    // from being offered as its value.
    out += "      COMPREPLY=()\n";
    out += "      return ;;\n";
  }
  out += "  esac\n";
  out += "  mapfile -t COMPREPLY < <(compgen -W '" + words + "' -- \"$cur\")\n";
  out += "}\n";
  out += "complete -o filenames -F _respondo respondo respondesk\n";
  return out;
}

}  // namespace respondo::cli
