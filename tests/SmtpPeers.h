#pragma once

// The live mail hosts' side of the SMTP tests: a CA of their own with the mail hosts'
// certificates (certtool), and the scripted SMTP peers of smtp_peers.py.

#include "SecureServers.h"
#include "Spawn.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class TMailCerts {
public:
    // Each kind: its names (dns_name lines), its CA ("ca" or "rogue-ca") and its validity as
    // certtool's template lines.
    struct TKind {
        std::string Name;
        std::vector<std::string> Hosts;
        std::string Ca = "ca";
        std::string Validity = "expiration_days = 365\n";
    };

    explicit TMailCerts(const std::vector<TKind>& kinds) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnelo-mail-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        FFolder = pattern;
        for (const char* ca : {"ca", "rogue-ca"}) {
            MakeKey(ca);
            Write(std::string(ca) + ".tmpl",
                  std::string("cn = \"") + (ca == std::string("ca") ? "Shop Test CA" : "Rogue CA") +
                      "\"\nca\ncert_signing_key\nexpiration_days = "
                      "3650\n");
            Run("certtool --generate-self-signed --load-privkey " + Path(ca) + ".key --template " +
                Path(ca) + ".tmpl --outfile " + Path(ca) + ".pem");
        }
        for (const TKind& k : kinds) {
            std::string t = "cn = \"" + (k.Hosts.empty() ? k.Name : k.Hosts.front()) + "\"\n";
            for (const std::string& h : k.Hosts) {
                t += "dns_name = \"" + h + "\"\n";
            }
            Write(k.Name + ".tmpl", t + k.Validity + "tls_www_server\n");
            MakeKey(k.Name);
            Run("certtool --generate-certificate --load-privkey " + Path(k.Name) +
                ".key --load-ca-certificate " + Path(k.Ca) + ".pem --load-ca-privkey " +
                Path(k.Ca) + ".key --template " + Path(k.Name) + ".tmpl --outfile " + Path(k.Name) +
                ".leaf");
            // Hosts present their chain: the leaf, then the CA that issued it.
            Run("cat " + Path(k.Name) + ".leaf " + Path(k.Ca) + ".pem > " + Path(k.Name) + ".pem");
        }
    }
    TMailCerts(const TMailCerts&) = delete;
    TMailCerts& operator=(const TMailCerts&) = delete;
    ~TMailCerts() {
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }

    std::string Cert(const std::string& kind) const { return Path(kind) + ".pem"; }
    std::string Key(const std::string& kind) const { return Path(kind) + ".key"; }
    std::string Ca() const { return Path("ca") + ".pem"; }
    const std::string& Folder() const { return FFolder; }
    // A new key of its own, for a TLSA record that matches no certificate.
    void NewKey(const std::string& name) { MakeKey(name); }

    // SHA-256 in hex: of a key's SubjectPublicKeyInfo, and of a whole certificate.
    std::string KeySha256(const std::string& kind) const {
        return Digest("certtool --pubkey-info --load-privkey " + Key(kind) + " --outder");
    }
    std::string CertSha256(const std::string& pem) const {
        return Digest("certtool --certificate-info --infile " + pem + " --outder");
    }
    // A file that trusts this CA and others' (the policy hosts').
    std::string TrustingAlso(const std::string& other) const {
        const std::string both = Path("trust") + ".pem";
        Run("cat " + Ca() + " " + other + " > " + both);
        return both;
    }

private:
    std::string Path(const std::string& name) const { return FFolder + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name)) << text;
    }
    void MakeKey(const std::string& name) const {
        Run("certtool --generate-privkey --key-type=ecdsa --outfile " + Path(name) + ".key");
    }
    void Run(const std::string& command) const {
        const pid_t child = Spawn({"sh", "-c", command});
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    }
    std::string Digest(const std::string& command) const {
        const std::string out = Path("digest.txt");
        Run(command + " | sha256sum > " + out);
        std::ifstream in(out);
        std::string hex;
        in >> hex;
        return hex;
    }

    std::string FFolder;
};

// A scripted SMTP peer (smtp_peers.py MODE) on address:port with a certificate kind's chain;
// address may be several, separated by commas, the first of them IPv4.
inline std::unique_ptr<TPeerProcess> StartSmtpPeer(const std::string& mode,
                                                   const std::string& address,
                                                   const TMailCerts& certs, const std::string& kind,
                                                   uint16_t port = 25) {
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{"python3", std::string(TARNELO_TESTS_SOURCE) + "/smtp_peers.py",
                                 mode, address, std::to_string(port), certs.Cert(kind),
                                 certs.Key(kind)},
        address.substr(0, address.find(',')), port);
}

// Several scripted SMTP peers in one process: each row MODE, its address(es), port and kind.
struct TSmtpPeerRow {
    std::string Mode;
    std::string Address;
    std::string Kind;
    uint16_t Port = 25;
};
inline std::unique_ptr<TPeerProcess> StartSmtpPeers(const std::vector<TSmtpPeerRow>& rows,
                                                    const TMailCerts& certs) {
    const std::string table = certs.Folder() + "/peers.txt";
    std::ofstream out(table);
    for (const TSmtpPeerRow& r : rows) {
        out << r.Mode << " " << r.Address << " " << r.Port << " " << certs.Cert(r.Kind) << " "
            << certs.Key(r.Kind) << "\n";
    }
    out.close();
    const TSmtpPeerRow& last = rows.back();
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{"python3", std::string(TARNELO_TESTS_SOURCE) + "/smtp_peers.py",
                                 "table", table},
        last.Address.substr(0, last.Address.find(',')), last.Port);
}
