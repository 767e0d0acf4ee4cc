// Writes tarnelo-lookup's manual page (from its template) and its bash completion from the one
// table of options, exit statuses and record types, so that --help, the page and the completion
// cannot drift apart. Usage: GenerateDocs TEMPLATE OUTPUT_FOLDER

#include "Findings.h"
#include "Options.h"
#include "RecordTypes.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Hyphens and backslashes as roff wants them in option names and text.
std::string Roff(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '-') {
            out += "\\-";
        } else if (c == '\\') {
            out += "\\e";
        } else {
            out += c;
        }
    }
    return out;
}

std::string OptionsSection() {
    std::ostringstream s;
    for (const TOptionInfo& o : OptionTable()) {
        s << ".TP\n.B ";
        if (o.Short != 0) {
            s << "\\-" << o.Short << ", ";
        }
        s << "\\-\\-" << Roff(o.Long);
        if (o.Value != nullptr) {
            s << " \\fI" << o.Value << "\\fR";
        }
        s << "\n" << Roff(o.Help) << ".\n";
    }
    return s.str();
}

std::string MailCodesSection() {
    std::ostringstream s;
    // One line each.
    s << ".PP\n";
    for (const TMailCodeInfo& c : MailCodes()) {
        s << ".br\n\\fB" << Roff(c.Code) << "\\fR: " << Roff(c.Meaning) << ".\n";
    }
    return s.str();
}

std::string ExitStatusSection() {
    std::ostringstream s;
    for (const TExitStatusInfo& e : ExitStatusTable()) {
        s << ".TP\n.B " << e.Status << "\n" << Roff(e.Meaning) << ".\n";
    }
    return s.str();
}

// Every mnemonic -t takes, for the manual page.
std::string TypesText() {
    std::string out;
    for (const TRecordTypeInfo& t : RecordTypeTable()) {
        out += (out.empty() ? "" : ", ") + std::string(t.Mnemonic);
    }
    return out;
}

// "-t|--type": how a case arm of the completion names an option.
std::string CasePattern(const TOptionInfo& o) {
    return (o.Short != 0 ? std::string("-") + o.Short + "|" : "") + "--" + o.Long;
}

// The case arm that completes the value of an option whose row names a completion.
std::string CompletionArm(const TOptionInfo& o) {
    std::string types;
    // The mnemonics people use; obsolete and experimental ones are still taken when typed.
    for (const TRecordTypeInfo& t : RecordTypeTable()) {
        if (t.Common) {
            types += (types.empty() ? "" : " ") + std::string(t.Mnemonic);
        }
    }
    const std::string body =
        o.Completion == TCompletion::RecordTypes
            ? "            COMPREPLY=($(compgen -W '" + types + "' -- \"${cur^^}\"))\n"
            : "            compopt -o filenames 2>/dev/null\n"
              "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    return "        " + CasePattern(o) + ")\n" + body + "            return ;;\n";
}

std::string Completion() {
    std::string words;
    std::string arms;
    std::string valued;
    for (const TOptionInfo& o : OptionTable()) {
        if (o.Short != 0) {
            words += std::string(" -") + o.Short;
        }
        words += std::string(" --") + o.Long;
        if (o.Completion != TCompletion::None) {
            arms += CompletionArm(o);
        }
        if (o.Value != nullptr) {
            valued += (valued.empty() ? "" : "|") + CasePattern(o);
        }
    }
    std::ostringstream s;
    s << "# bash completion for tarnelo-lookup; made from its table of options.\n"
      << "_tarnelo_lookup() {\n"
      << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "    COMPREPLY=()\n"
      << "    case $prev in\n"
      << arms << "        " << valued << ")\n"
      << "            return ;;\n"
      << "    esac\n"
      << "    if [[ $cur == -* ]]; then\n"
      << "        COMPREPLY=($(compgen -W '" << words.substr(1) << "' -- \"$cur\"))\n"
      << "    fi\n"
      << "}\n"
      << "complete -F _tarnelo_lookup tarnelo-lookup\n";
    return s.str();
}

void Replace(std::string& text, const std::string& mark, const std::string& with) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), with);
        at += with.size();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: GenerateDocs TEMPLATE OUTPUT_FOLDER\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream page;
    page << in.rdbuf();
    std::string text = page.str();
    Replace(text, "@VERSION@", TARNELO_VERSION);
    Replace(text, "@OPTIONS@\n", OptionsSection());
    Replace(text, "@MAIL_CODES@\n", MailCodesSection());
    Replace(text, "@EXIT_STATUS@\n", ExitStatusSection());
    Replace(text, "@TYPES@", TypesText());
    const std::string folder = argv[2];
    std::ofstream(folder + "/tarnelo-lookup.1") << text;
    std::ofstream(folder + "/tarnelo-lookup.bash") << Completion();
    return in ? 0 : 1;
}
