// The prepared prompts: slash commands that open a new session whose first message is a long
// instruction text built from the command's words.
#include <fmt/core.h>

#include "verbs/tree_internal.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

namespace {

// The builder returns this text as it stands, with no formatting pass, so a brace in it would
// reach the session literally. A placeholder added here would stay unfilled until the builder
// formats the text, as the forge one does. As a raw string it also ends at the first closing
// parenthesis followed directly by a double quote, so the wording must not contain that pair.
constexpr std::string_view kOnboardToolHost = R"(You are onboarding a machine for kiv-agent: create or reuse a unix user, point that user at a kiv-agent server, and set that user's tool host up as a supervised service. This is system administration, not coding. Adapt to whatever operating system and init system the machine actually runs, and never assume a default: probe, read and ask instead. Before anything irreversible or privileged (creating a user, changing a shell or a group, installing a service, writing outside a home directory), ask the user through the `question` tool and wait for the answer.

1. Establish where you are. The shell and system-info tools of this session run where the project pins them, not necessarily on the machine the user means. Check the host name and the user you run as. If this is not the machine to onboard, say so and stop: tell the user to run /onboard-tool-host from a session whose tools run on the target (host `caller`) or on the target itself. Never create a user on a machine you are not shelled into.

2. Read the platform: system-info, the kernel name (uname -s), the OS release file (/etc/os-release where it exists), and which service managers are present (systemctl, launchctl, BSD rc scripts, SysV or OpenRC tools). Classify the machine as systemd, OpenRC/SysV init, launchd, BSD rc, or no daemon manager, and tell the user what you found.

3. Ask the user, in one question where you can: the unix user name to use; whether privileged steps may run with sudo now or should be printed as exact commands for them to run; the server's alias and its externally visible host:port; and whether the server and this tool host share the machine and the unix user.

4. Create or reuse the user the platform's way. Check first whether the user exists. Probe the command's help (useradd, adduser, pw, sysadminctl, dscl) or ask rather than assuming a distribution's flags. Give the user a home directory, a login shell and the groups the work needs. When git over SSH will be needed and the user has no key, create an ed25519 SSH key for that user and show its public half.

5. Point the user at the server. When the server and the tool host share the machine and the unix user, run the `server` verb of kiv-agent once, non-interactively, with -alias and -host, so the identity lands in that user's per-user database. On another machine, run the `login` verb as that user with the server's login blob (the output of `kiv-agent gen-auth` on the server's account).

6. Make the tool host supervised. Prefer the packaged systemd template units for the server and the tool host, enabled per unix user; their start lines give the process a different argv[0], and any override you write must keep it. Read the unit files rather than rewriting them. Without systemd use a launchd agent, an rc script, or the foreground `tool-host` verb kept running by whatever supervises processes there. Never leave the tool host as a shell background job when systemd is present.

7. Verify. Check that the service runs and that the host registers with the server under its name (by default the host name, a hyphen and the user name): `kiv-agent tool-host list` shows it. Then tell the user to pin it to a project with `project set <project> host <name>`.

Stay conservative throughout: never guess flags; stop before any privileged step that has no sudo approval and print the exact sequence of commands instead; ask before deleting or changing users, shells or keys; and when a step is impossible on this platform, say so and give the closest equivalent.)";

// A format template with two unnumbered fields, filled by position: the project first, the forge
// user second. Reordering the two context lines means swapping the arguments in the builder as
// well. Any other brace in the wording must be doubled, or the formatter takes it for a field.
constexpr std::string_view kOnboardForgeUser = R"(You are onboarding a forge user for a project's repository, so that this user can act through the `forge` tool. Work on the tool host through the forge's own command-line client, conservatively, and never fabricate an account, a password or a token.

Context from the command line:
- project: {}
- new forge user: {}

The rule that governs every step: forge credentials belong to the tool host's unix user. SSH keys, token files and the forge clients' configuration live in that user's home directory. The `forge` tool neither reads nor passes a token from the server, and the server's credential store has no forge entry. So every step below runs as the tool host's unix user. That user was set up by /onboard-tool-host; if that was not run, first confirm with the user which unix user the tool host runs as.

1. Identify the forge and its client. Read the project's origin remote and take its host. Forgejo and Gitea are driven with `tea`, GitHub with `gh`, GitLab with `glab`. If the client is not installed, stop and say which one is missing. Confirm the forge and its host with the user before going on.

2. Establish what the account needs: its display name and e-mail address; whether it exists already (verify it, never create a duplicate); the access level it should have on the repository; and whether it stands for a person or a machine identity.

3. Obtain an admin credential from the operator: an admin login of the client, or an admin token. If there is none, stop and report exactly which operation is blocked. Never invent one, and never use a non-admin credential for admin calls.

4. Create or reuse the forge user through the client's admin operations, then verify that the user exists. Never overwrite an existing user.

5. Add the user to the repository as a collaborator at the agreed level, and confirm the membership through the client.

6. Mint a token scoped to what the `forge` tool needs for this project only, and log it in as the tool host's unix user (or write the client's token file in that user's home). A token stored anywhere else is silently ignored by the `forge` tool.

Throughout: show the exact commands and ask before running them; never leave a token broader than the repository needs; stop and report when an endpoint or an API behaviour is uncertain; and when the admin credential is missing, print the exact commands for the operator to run.)";

// The one table behind the lookup, the command names and the help lines, so a new entry reaches
// all three without further edits. As a function-local static it is built on the first call, with
// initialization that concurrent callers may race for, and it is const afterwards. That is what
// lets LookupPreparedCommand hand out pointers to its entries.
const std::vector<PreparedPrompt>& preparedPrompts() {
  static const std::vector<PreparedPrompt> table = {
      {"onboard-tool-host", "onboard-tool-host",
       "onboard this machine (or a target host) as a kiv-agent server + tool host",
       [](const std::vector<std::string>& args) -> Result<std::string> {
         // The command takes no words, and a stray one gets the usage line instead of being
         // dropped unnoticed.
         if (!args.empty()) return Fail(UsageError("usage: /onboard-tool-host"));
         return std::string(kOnboardToolHost);
       }},
      {"onboard-tool-host-to-forge-from-project", "onboard-tool-host-to-forge-from-project <user> <project>",
       "onboard a forge user to a project's repo (collaborator + scoped token)",
       [](const std::vector<std::string>& args) -> Result<std::string> {
         // The count is checked before either word is indexed; neither word is examined further
         // here, so both go into the text as typed.
         if (args.size() != 2) {
           return Fail(UsageError("usage: /onboard-tool-host-to-forge-from-project <user> <project>"));
         }
         // The command line gives the user first, the template wants the project first, hence the
         // swapped indexes: the words "bot shop" give "project: shop" and "new forge user: bot".
         // With fmt::runtime the template is parsed when the command runs, so a stray brace shows
         // up as a thrown format error then and not as a failed build. Braces inside the two words
         // are harmless, because substituted text is not parsed again.
         return fmt::format(fmt::runtime(kOnboardForgeUser), args[1], args[0]);
       }},
  };
  return table;
}

}  // namespace

// The names come without the leading slash and in table order.
std::vector<std::string> PreparedCommands() {
  std::vector<std::string> out;
  for (const auto& p : preparedPrompts()) out.push_back(p.Command);
  return out;
}

// Matches the whole name, case-sensitively and without a slash; null means there is no such
// command. The caller must not free the result, which points into the static table and stays valid
// until the program ends.
const PreparedPrompt* LookupPreparedCommand(std::string_view name) {
  // The loop variable has to be a reference: with a copy, the returned address would dangle as
  // soon as the loop moved on.
  for (const auto& p : preparedPrompts())
    if (p.Command == name) return &p;
  return nullptr;
}

// Has three outcomes that callers must tell apart: an empty optional when the name is no prepared
// command, an error when it is one but its words are wrong, and the argument list otherwise.
Result<std::optional<std::vector<std::string>>> PreparedSessionArgs(std::string_view slash_name,
                                                                    const std::vector<std::string>& args) {
  // Strips a single slash, so "/onboard-tool-host" and "onboard-tool-host" both match, while
  // "//onboard-tool-host" does not.
  if (slash_name.starts_with("/")) slash_name.remove_prefix(1);
  const PreparedPrompt* p = LookupPreparedCommand(slash_name);
  // An unknown name is a success without a value, which leaves the caller free to treat the word
  // as something else.
  if (p == nullptr) return std::optional<std::vector<std::string>>();
  // Each builder checks its own word count, so its usage error is what comes back from here.
  auto text = p->Build(args);
  if (!text) return Fail(text.error());
  // The list is positional: the command's name first, the finished instruction text last. The name
  // is taken from the table entry, so it has no slash however the command was typed.
  return std::optional<std::vector<std::string>>(std::vector<std::string>{p->Command, "", *text});
}

namespace internal {

// Gives each command two lines, the usage after a slash and the summary indented below it. The
// text ends with a newline, so more help can be appended directly.
std::string PreparedHelpLines() {
  std::string out;
  for (const auto& p : preparedPrompts()) out += fmt::format("  /{}\n      {}\n", p.Usage, p.Summary);
  return out;
}

}  // namespace internal

}  // namespace kiv::verbs
