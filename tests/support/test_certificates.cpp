// The tests' certificates, made with openssl req and openssl x509 as a small
// authority makes them: a key and a request, then the authority's signature
// with the names the peer goes by. The expired one needs a validity that
// began in the past, which only openssl ca sets, so it alone is signed there.
#include "tests/support/test_certificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

// Makes a set of key and certificate files in a fresh temporary folder and hands out their paths.
// The first call of TestCertificates builds the static Made, whose constructor runs Make; later
// calls return the same result. Make drives one Maker through a fixed order of openssl commands,
// each reading files that earlier ones left in the folder: authorities first, then for each
// certificate a request and its signature. The first failure stops the remaining commands and ends
// up in the error field, while the paths are filled in regardless, so error has to be read before
// the paths are relied on.
extern char **environ;

namespace test_certificates {
namespace {

using Arguments = std::vector<std::string>;

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// A name stands for a group of files in the folder: .key, .csr, .ext and .pem. Signing needs the
// .csr and .ext that Request wrote and the .pem and .key that Authority wrote, so both must have
// run before.
class Maker {
public:
    explicit Maker(std::string folder) : folder_(std::move(folder)) {}

    std::string Path(const std::string &name) const { return folder_ + "/" + name; }
    const std::string &Error() const { return error_; }

    // A self-signed authority.
    void Authority(const std::string &name, const std::string &subject)
    {
        Openssl({"req", "-config", RequestConfig(), "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-subj", subject, "-days",
                 "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // A key and its request, with the extensions its signature will give it.
    void Request(const std::string &name, const std::string &subject, const std::string &names, const char *usage)
    {
        // The extensions go to a file of their own because the request carries none; both ways of
        // signing read it through -extfile.
        WriteFile(Path(name + ".ext"), "basicConstraints = CA:FALSE\n"
                                       "keyUsage = critical,digitalSignature\n"
                                       "extendedKeyUsage = " +
                                           std::string(usage) + "\nsubjectAltName = " + names + "\n");
        Openssl({"req", "-config", RequestConfig(), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", subject});
    }

    // The authority signs the request, valid from now for a month.
    KeyPair Sign(const std::string &name, const std::string &authority)
    {
        // One counter serves both authorities, so the first certificate signed here gets serial 1
        // and the next 2, whoever signs.
        Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(authority + ".pem"), "-CAkey",
                 Path(authority + ".key"), "-set_serial", std::to_string(++serial_), "-days", "30", "-extfile",
                 Path(name + ".ext"), "-out", Path(name + ".pem")});
        return {Path(name + ".pem"), Path(name + ".key")};
    }

    // The authority signs the request with a validity long over.
    KeyPair SignExpired(const std::string &name, const std::string &authority)
    {
        const std::string config = Path(authority + "-ca.cnf");
        // Written once per authority: openssl ca updates the index and serial files as it signs,
        // and writing them anew would lose that record.
        if (!std::filesystem::exists(config)) {
            WriteFile(Path(authority + ".index"), "");
            WriteFile(Path(authority + ".serial"), "1000\n");
            WriteFile(config, "[ca]\ndefault_ca = signer\n"
                              "[signer]\n"
                              "database = " +
                                  Path(authority + ".index") + "\nserial = " + Path(authority + ".serial") +
                                  "\nnew_certs_dir = " + folder_ + "\ncertificate = " + Path(authority + ".pem") +
                                  "\nprivate_key = " + Path(authority + ".key") +
                                  "\ndefault_md = sha256\npolicy = any_subject\nunique_subject = no\n"
                                  "[any_subject]\ncommonName = supplied\norganizationName = optional\n");
        }
        // -batch drops the confirmation questions, which nobody could answer with standard input
        // empty. -preserveDN keeps the subject in the request's order, O before CN, where the
        // policy's order would put CN first.
        Openssl({"ca", "-config", config, "-batch", "-notext", "-preserveDN", "-in", Path(name + ".csr"), "-out",
                 Path(name + ".pem"), "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-extfile",
                 Path(name + ".ext")});
        return {Path(name + ".pem"), Path(name + ".key")};
    }

private:
    // The requests' own configuration, so that the system's openssl.cnf adds
    // no extension of its own.
    std::string RequestConfig()
    {
        const std::string path = Path("request.cnf");
        // The subject section can stay empty because each req command passes its name with -subj.
        if (!std::filesystem::exists(path))
            WriteFile(path, "[req]\ndistinguished_name = subject\nprompt = no\n[subject]\n");
        return path;
    }

    // Runs openssl with its output in a file of the folder; the first
    // failure is kept with that output, and later commands are not run.
    void Openssl(const Arguments &arguments)
    {
        // Later commands would fail only for want of the files this one did not make, and would
        // hide the cause.
        if (!error_.empty())
            return;
        std::string command = "openssl";
        // The pointers refer to the strings in arguments, which outlive the spawn. No shell is
        // involved, so a subject with spaces, such as "/O=Bank/CN=Bank Test CA", stays one
        // argument.
        std::vector<char *> argv{const_cast<char *>("openssl")};
        for (const std::string &argument : arguments) {
            command += " " + argument;
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const std::string output = Path("openssl.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Truncated each time, so the file holds the output of the latest command alone.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the opening of standard output: the actions run in order, and an earlier
        // dup2 would send errors to the parent's output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        // Returns the error number itself instead of setting errno, hence strerror(failed) below.
        const int failed = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            error_ = "cannot run openssl (scripts/install-deps installs it): " + std::string(std::strerror(failed));
            return;
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended; only then is it repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A command that exits with 1 is reported as exit status 1, one killed by a signal as -1.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            error_ = command + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                     ":\n" + ReadFile(output);
    }

    std::string folder_;
    std::string error_;
    int serial_ = 0;
};

Certificates Make()
{
    Certificates made;
    std::string pattern = ::testing::TempDir() + "test-certificates-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards. On
    // failure folder stays empty, which tells Made's destructor that there is nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) {
        made.error = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return made;
    }
    made.folder = pattern;
    Maker maker(made.folder);
    // Shared by client, foreign-client and expired-client, so a test can tell apart a wrong issuer
    // or a past validity under the same name.
    const std::string teller = "/O=Bank/CN=teller-01"; // printed CN=teller-01,O=Bank
    const std::string tellerNames = "DNS:teller-01.branch.example";
    const std::string serverNames = "DNS:localhost,IP:127.0.0.1";

    maker.Authority("ca", "/O=Bank/CN=Bank Test CA");
    maker.Authority("other-ca", "/O=Elsewhere/CN=Elsewhere Test CA");
    maker.Request("server", "/CN=localhost", serverNames, "serverAuth");
    made.server = maker.Sign("server", "ca");
    // Same subject, names and authority as server, but a new key and serial.
    maker.Request("renewed-server", "/CN=localhost", serverNames, "serverAuth");
    made.renewedServer = maker.Sign("renewed-server", "ca");
    maker.Request("client", teller, tellerNames, "clientAuth");
    made.client = maker.Sign("client", "ca");
    maker.Request("outsider", "/O=Bank/CN=auditor-07", "DNS:auditor-07.head-office.example", "clientAuth");
    made.outsider = maker.Sign("outsider", "ca");
    maker.Request("foreign-client", teller, tellerNames, "clientAuth");
    made.foreignClient = maker.Sign("foreign-client", "other-ca");
    maker.Request("expired-client", teller, tellerNames, "clientAuth");
    made.expiredClient = maker.SignExpired("expired-client", "ca");
    made.ca = maker.Path("ca.pem");
    made.otherCa = maker.Path("other-ca.pem");
    made.error = maker.Error();
    return made;
}

// The folder goes when the process that made it ends.
struct Made {
    Made() : certificates(Make()), maker(getpid()) {}
    ~Made()
    {
        // A forked child inherits this object; the process id check keeps its exit from deleting
        // files the parent still uses.
        if (!certificates.folder.empty() && getpid() == maker) {
            // With an error_code, remove_all reports a file system error there instead of throwing
            // out of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(certificates.folder, ignored);
        }
    }
    Certificates certificates;
    pid_t maker;
};

} // namespace

const Certificates &TestCertificates()
{
    // Initialised once even when threads arrive together; a failed attempt is kept too, and not
    // repeated.
    static const Made made;
    return made.certificates;
}

} // namespace test_certificates
