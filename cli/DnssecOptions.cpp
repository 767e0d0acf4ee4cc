/*
 * Readies DNSSEC checking before any query. When it is enabled, it reads the trust-anchor file,
 * loads the secure module, parses the anchors into settings and only then sets settings.Dnssec. It
 * returns std::nullopt to go on, or a stop value after writing the error to err.
 */
#include "DnssecOptions.h"

#include "ByteStrings.h"
#include "ChainWalk.h"
#include "SecureLoader.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

TStop PrepareDnssec(const TOptions& options, TProbeSettings& settings, std::ostream& err) {
    if (!options.Dnssec) {
        return std::nullopt;
    }
    const std::string file = options.TrustAnchor.empty() ? RootAnchorFile : options.TrustAnchor;
    std::ifstream in(file);
    std::ostringstream text;
    std::error_code ec;
    // A directory is refused apart from a stream that fails to open; ec makes is_directory report
    // errors instead of throwing.
    const bool folder = std::filesystem::is_directory(file, ec);
    if (in && !folder) {
        text << in.rdbuf();
    }
    // in.bad() also catches a read error during the copy after a successful open.
    if (!in || in.bad() || folder) {
        return UsageError(err, "cannot read the trust-anchor file " + PresentUtf8Text(file) +
                                   (options.TrustAnchor.empty()
                                        ? " (the root's, from the package dns-root-data)"
                                        : ""));
    }
    std::string reason;
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        err << Program << ": " << PresentUtf8Text(reason) << '\n';
        // A missing module stops with 2 after printing its reason, without the usage wording.
        return 2;
    }
    std::string problem;
    if (!ReadTrustAnchors(*api, text.str(), settings.Anchors, problem)) {
        return UsageError(err, "the trust-anchor file " + PresentUtf8Text(file) + ": " +
                                   PresentUtf8Text(problem));
    }
    // Dnssec is set only after the anchors load, so any failure above leaves it unchanged.
    settings.Dnssec = true;
    return std::nullopt;
}
