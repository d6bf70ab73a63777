/*
 * Runs the k4-cert command line: load fixes the process-wide settings, then main reads the
 * installed certificate, parses the arguments and dispatches to get, update or inspect. The
 * installed certificate supplies the default name and CN, and resolve_target_cn turns the
 * arguments into the one CN the command works on. After get or update, main also renews the apt
 * keyring and removes the legacy key. load must come before main, which relies on the settings.
 * Refusals go through to_user::fatal, which does not return.
 */
#include "kvt_cert/kvt_cert.hpp"

#include <fmt/format.h>

#include "k4_cert_settings.hpp"
#include "kvt_cert/get.hpp"
#include "kvt_cert/keyring.hpp"
#include "kvt_cert/names.hpp"
#include "kvt_cert/update.hpp"
#include "kvt_cert/vault.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_cli/completion.hpp"
#include "kvt_cli/to_user.hpp"

#if K4_CERT_INSPECT_BUILT
#include "kvt_cert_inspect/kvt_cert_inspect.hpp"
#include "kvt_inspect/evaluate.hpp"
#include "kvt_inspect/terminal.hpp"
#endif

namespace kvt_cert {

namespace fs = std::filesystem;
namespace to_user = kvt_cli::to_user;
using kvt_cli::argparser::KvtArgParser;

std::string CERT_UPDATES_AND_TEMPLATES;
const fs::path CERT_FOLDER = "/etc/ssl/korvanth/";
// The order is a ranking: load() takes the first candidate that exists as the primary certificate.
// CERT_FOLDER has to be defined above, since globals of one source file are initialised in order
// of definition.
const std::array<fs::path, 2> CERT_CANDIDATES{CERT_FOLDER / "config_client.crt",
                                              "/etc/apt/k4_apt_client.crt"};
std::vector<fs::path> EXISTING_CERTS;
std::optional<fs::path> PRIMARY_EXISTING_CERT;
std::string KVT_CERT_SUFFIX;
const fs::path DOWNLOAD_CACHE_DIR = "/var/cache/k4-cert/";
bool _force = false;
const std::string APT_KEYRING_FILE{k4_cert_settings::APT_KEYRING_FILE};
bool kvt_inspect_available = false;

const std::string_view CN_PATTERN = " *Subject: CN=(.*)$";

namespace {

constexpr const char* NAME_HELP =
    "The logical certificate name. This is going to become a prefix of the certificates _common name_ (CN). "
    "Common examples: devel-1.devel, student-1.students";
constexpr const char* CN_HELP = "The certificate's common name (CN).";
constexpr const char* USER_HELP =
    "The remote user for retrieving the certificates. If not provided the default user logic of "
    "ssh/scp is used.";
constexpr const char* GET_HELP =
    "Retrieve an existing shared certificate or issue a new one.Shared: E.g. with names: devel-1.devel, "
    "intern-1.interns, or student-1.students. This requires SSH access to the k4 server with sufficient "
    "permissions!Issue new one: Currently for CI workers only -- using VAULT_JWT or CI_JOB_JWT. ";
constexpr const char* METHOD_HELP =
    "Method for retrieving the certificate. SSH: get shared certificate via SSH. gitlab: get new "
    "certificate via vault using VAULT_JWT or CI_JOB_JWT.";
constexpr const char* UPDATE_HELP = "Update an already installed certificate.";
constexpr const char* INSPECT_HELP = "Help with debugging common certificate-related issues.";

// Defines the options of the command line. The name and CN default to those of the installed
// certificate, so a plain "update" targets what is already there.
void build_parser(KvtArgParser& parser, const std::optional<std::string>& current_name,
                  const std::optional<std::string>& current_cn) {
    parser.add_argument({"-n", "--name"}, {.dest = "name", .help = NAME_HELP, .default_value = current_name});
    parser.add_argument({"--cn"}, {.dest = "cn", .help = CN_HELP, .default_value = current_cn});
    parser.add_argument({"-u", "--user"}, {.dest = "user", .help = USER_HELP});
    auto& commands = parser.add_subparsers({.title = "Commands", .dest = "command"});
    auto& get = commands.add_parser("get", {.help = GET_HELP});
    get.add_argument({"-m", "--method"},
                     {.dest = "method",
                      .help = METHOD_HELP,
                      .default_value = vault::is_gitlab_login_available() ? "gitlab" : "SSH"});
    auto& update = commands.add_parser("update", {.help = UPDATE_HELP});
    update.add_flag({"-f", "--force"}, {.dest = "force"});
    // Without the inspection framework the command is not offered at all, so the parser does not
    // know it.
    if (kvt_inspect_available) commands.add_parser("inspect", {.help = INSPECT_HELP});
}

#if K4_CERT_INSPECT_BUILT
void run_inspect() {
    const auto& module = kvt_cert_inspect::load();
    auto [count_bad, count_error] =
        kvt_inspect::print_results_and_count_bad_and_error(kvt_inspect::evaluate_plugins({module}));
    // Checks that found a problem and checks that could not be completed both make the run fail: 0
    // bad and 1 error still end with status 1.
    if (count_bad + count_error > 0) to_user::fatal("Inspection failed!", 1);
    to_user::info("All inspect tests passed.");
}
#endif

// The target common name of `get` and `update`; ends through `fatal` when it is missing or inconsistent.
std::string resolve_target_cn(const KvtArgParser& parser, const kvt_cli::argparser::ParsedArguments& args,
                              const std::string& command) {
    std::optional<std::string> name = args.get_text("name");
    std::optional<std::string> cn = args.get_text("cn");
    // The name takes precedence. A CN given with it must match the CN derived from it, otherwise
    // the command stops with status 2 instead of choosing one of them.
    if (is_provided_arg(name)) {
        std::string target_cn = *name_to_cn(name);
        if (is_provided_arg(cn) && *cn != target_cn) {
            parser.print_usage();
            to_user::fatal(
                fmt::format(
                    "Inconsistent name and common name (provided: CN from name: {}, CN provided: {})!",
                    target_cn, *cn),
                2);
        }
        return target_cn;
    }
    // An empty CN counts as not given and leads to the refusal below.
    if (cn && !cn->empty()) return *cn;
    to_user::fatal(
        fmt::format("Neither name nor common name (CN) are given! One must be present for command {}.",
                    command),
        2);
}

}  // namespace

void load() {
    // Comes first because the warning below already depends on the output level.
    to_user::load();
#if K4_CERT_INSPECT_BUILT
    kvt_inspect_available = true;
#else
    kvt_inspect_available = false;
    to_user::warn("kvt_inspect not installed. Inspection not supported.");
#endif
    vault::load();
    CERT_UPDATES_AND_TEMPLATES = std::string(k4_cert_settings::DOWNLOAD_BASE_URL);
    // Emptied so that a repeated load() does not list the same certificate twice.
    EXISTING_CERTS.clear();
    for (const fs::path& candidate : CERT_CANDIDATES) {
        std::error_code ec;
        // The overload with an error code returns false for a missing or inaccessible path instead
        // of throwing, so having no certificate is a normal start.
        if (fs::is_regular_file(candidate, ec)) EXISTING_CERTS.push_back(candidate);
    }
    PRIMARY_EXISTING_CERT =
        EXISTING_CERTS.empty() ? std::nullopt : std::optional<fs::path>(EXISTING_CERTS.front());
    KVT_CERT_SUFFIX = "." + std::string(k4_cert_settings::DOMAIN);
    _force = false;
}

void main() {
    const std::optional<std::string> current_cn = read_current_cn();
    const std::optional<std::string> current_name = cn_to_name(current_cn);

    KvtArgParser parser({.prog = "k4-cert"});
    build_parser(parser, current_name, current_cn);
    // Needs the finished parser, and has to run before parse_args because a half-typed command
    // line may not parse.
    kvt_cli::completion::autocomplete(parser);
    const auto args = parser.parse_args();
    const std::optional<std::string> command = args.get_text("command");

    // "force" is defined for update alone, so its presence is tested before it is read.
    if (args.has("force") && args.get_flag("force")) _force = true;
    if (!command) {
        parser.print_usage();
        to_user::fatal("One command must be given!", 1);
    }
#if K4_CERT_INSPECT_BUILT
    // Inspection returns before a target CN is required and leaves the keyring and the apt sources
    // untouched.
    if (kvt_inspect_available && *command == "inspect") {
        run_inspect();
        return;
    }
#endif

    const std::string target_cn = resolve_target_cn(parser, args, *command);
    const std::string short_name = short_name_of(target_cn);
    to_user::good(fmt::format("Performing {} of '{}' certificate:", *command, short_name));

    if (*command == "get") {
        // get has no --force option; it runs as if one had been given.
        _force = true;
        const std::string method = args.get_text("method").value_or("");
        if (method == "SSH") {
            command_get_ssh(args.get_text("user"), short_name);
        } else if (method == "gitlab") {
            command_get_gitlab(short_name);
        } else if (method == "vault_authorized") {
            command_get_vault_authorized(short_name);
        } else {
            // The parser accepts any text as the method, so an unknown one is refused here, with
            // status 5.
            to_user::fatal(fmt::format("Unknown method: {}", method), 5);
        }
    } else if (*command == "update") {
        // update only renews the same certificate. With a.x installed and b.x as the target it
        // stops with status 3; when no installed CN is known, there is nothing to compare and it
        // goes on.
        if (current_cn && !current_cn->empty() && target_cn != *current_cn) {
            to_user::fatal(
                fmt::format("The target CN ({}) differs from the currently installed ({})!\nThat is not "
                            "supported with the `update` command. Use `get` instead.",
                            target_cn, *current_cn),
                3);
        }
        command_update(short_name);
    }

    to_user::good("Updating GPG key:");
    // The legacy key is removed last: if the download or the adaptation of the sources throws, the
    // old key stays in place.
    download_apt_gpg_key();
    remove_legacy_apt_key();
}

}  // namespace kvt_cert
