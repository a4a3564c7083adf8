// The ordered list of schema migrations: the single source of the store's schema.
//
// FROZEN: every record that has shipped keeps its name, its SQL text (to the byte, whitespace
// included) and the presence of its step for good. The ledger fingerprints the SQL and the step
// marker, and a changed byte makes every database that applied the record refuse to open. A
// change to the schema is always a new record at the end. tests/db/schema_test.cc keeps the
// golden list of fingerprints.
//
// Records without SQL or step that add columns are written as bare ALTER TABLE ... ADD COLUMN
// statements, so that the runner can record one whose columns already exist instead of failing.
// Tables are rebuilt by create-copy-drop-rename with foreign keys off where other tables
// reference the rebuilt one, so that dropping the old table does not cascade into its children.
#include "db/core/db.h"
#include "db/schema/schema_steps.h"

namespace kiv::db {

namespace {

using Step = std::function<Status(const Context&, Tx&)>;

Migration M(const char* name, const char* sql, Step run = nullptr, bool no_fk = false) {
  return Migration{name, sql, std::move(run), no_fk};
}

// Builds the list in the order the records apply, and each record may rely on everything above it:
// v13 renames a column that the inserts of v12 still use under its old name. The number in a
// step's name is the record's position counted from 1, in the named era too: credentials is 23, so
// projects_builtin is 27 and runs MigrateV27. A record put in anywhere but at the end would break
// both.
std::vector<Migration> BuildMigrations() {
  using namespace schema_steps;
  std::vector<Migration> list;
  // Only a hint that saves reallocations while the list is built. push_back grows the vector past
  // it, so the number does not have to follow the count of records.
  list.reserve(90);

  // ---- 1 to 22: the records of the numbered era ----
  list.push_back(M("v1", R"sql(
CREATE TABLE providers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  base_url TEXT NOT NULL,
  api_key TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE models (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id INTEGER NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'main',
  created_at INTEGER NOT NULL,
  UNIQUE (provider_id, name, role)
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  model_id INTEGER REFERENCES models(id),
  tokens_in INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_messages_session ON messages(session_id, id);
CREATE INDEX idx_sessions_updated ON sessions(updated_at);
)sql"));

  // SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not NULL, which is
  // why the added columns carry one; rows already present read as ''. The name tool_calls now
  // means two things, a text column of messages and a table of its own. In the table, exit_code
  // and finished_at may be NULL, so a call without an exit code differs from one that exited with
  // 0.
  list.push_back(M("v2", R"sql(
ALTER TABLE messages ADD COLUMN tool_calls TEXT NOT NULL DEFAULT '';
ALTER TABLE messages ADD COLUMN tool_call_id TEXT NOT NULL DEFAULT '';
CREATE TABLE tool_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  call_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  arguments TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'pending',
  output TEXT NOT NULL DEFAULT '',
  exit_code INTEGER,
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE INDEX idx_tool_calls_session ON tool_calls(session_id, id);
)sql"));

  // bytes is stored instead of being derived from payload, and later that matters: once
  // api_log_bodies has run, an entry may hold only the part that differs from a stored body. With
  // head 9000, a payload of 300 bytes and tail 500, the reader gets 9800 bytes back, and bytes
  // says 9800 while LENGTH(payload) does not.
  list.push_back(M("v3", R"sql(
CREATE TABLE api_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  direction TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_api_log_session ON api_log(session_id, id);
)sql"));

  // The seeded prompt is version 1, active, with 0 as its creation time. Its line breaks lie
  // inside the SQL string and are stored as part of the content, so indenting those lines would
  // change both the prompt and the fingerprint. The doubled quote in tool''s is SQL's escape for a
  // single one. version is UNIQUE, so a later prompt has to take another number.
  list.push_back(M("v4", R"sql(
CREATE TABLE system_prompts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version INTEGER NOT NULL UNIQUE,
  content TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE skills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  parameters TEXT NOT NULL DEFAULT '{}',
  command TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO system_prompts (version, content, active, created_at) VALUES (1, 'You are kiv-agent, a personal coding assistant.
Be concise, factual and direct.
Use the available tools to inspect and modify the workspace.
Never claim that something happened unless a tool''s output confirms it.', 1, 0);
)sql"));

  // Messages written before this record read as 0 cached tokens, which cannot be told apart from a
  // call that had no cache hit.
  list.push_back(M("v5", R"sql(
ALTER TABLE messages ADD COLUMN tokens_cached INTEGER NOT NULL DEFAULT 0;
)sql"));

  // Prices hang on provider and model name, not on models.id. models is unique on provider, name
  // and role, so one model may have several rows there, and a single price covers them all. A
  // price can also exist before any models row does. Deleting the provider removes its prices.
  list.push_back(M("v6", R"sql(
CREATE TABLE model_costs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id INTEGER NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  model_name TEXT NOT NULL,
  input REAL NOT NULL,
  cache_read REAL NOT NULL,
  output REAL NOT NULL,
  currency TEXT NOT NULL DEFAULT '$',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (provider_id, model_name)
);
)sql"));

  // project_id has no default because SQLite, with foreign keys enforced, adds a REFERENCES column
  // only when its default is NULL. Existing sessions therefore start without a project until v12
  // gives them one. ON DELETE SET NULL holds until sessions_project_restrict rebuilds the table
  // with NOT NULL and RESTRICT.
  list.push_back(M("v7", R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL DEFAULT '',
  git_remotes TEXT NOT NULL DEFAULT '[]',
  workflow TEXT NOT NULL DEFAULT 'freehand',
  test_command TEXT NOT NULL DEFAULT '',
  lint_command TEXT NOT NULL DEFAULT '',
  build_command TEXT NOT NULL DEFAULT '',
  git_identity TEXT NOT NULL DEFAULT '',
  skills_dir TEXT NOT NULL DEFAULT '',
  languages TEXT NOT NULL DEFAULT '[]',
  read_agents INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_projects_name ON projects(name);
ALTER TABLE sessions ADD COLUMN project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL;
)sql"));

  // Folds three workflow names into two: 'always-pr' and 'issues-only' become 'issue-to-pr', and
  // 'always-on-main' becomes 'freehand'. Neither result is matched by the other statement, so
  // their order does not matter, and a row with any other value keeps it.
  list.push_back(M("v8", R"sql(
UPDATE projects SET workflow = 'issue-to-pr' WHERE workflow IN ('always-pr', 'issues-only');
UPDATE projects SET workflow = 'freehand' WHERE workflow = 'always-on-main';
)sql"));

  // The flag becomes a list: read_agents = 1 turns into '["AGENTS.md"]', while 0 keeps the default
  // '[]'. The UPDATE has to stand between the other two statements, since it needs the new column
  // to write to and the old one to read from. In project_context the primary key allows one cached
  // content per project and file.
  list.push_back(M("v9", R"sql(
ALTER TABLE projects ADD COLUMN context_files TEXT NOT NULL DEFAULT '[]';
UPDATE projects SET context_files = '["AGENTS.md"]' WHERE read_agents = 1;
ALTER TABLE projects DROP COLUMN read_agents;
CREATE TABLE project_context (
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  file TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, file)
);
)sql"));

  // CHECK (id = 1) together with the primary key limits server_config to a single row, so a writer
  // has to replace or update it and cannot add a second. server_auth holds many rows, one per
  // alias.
  list.push_back(M("v10", R"sql(
CREATE TABLE server_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  alias TEXT NOT NULL,
  host TEXT NOT NULL,
  listen TEXT NOT NULL DEFAULT '127.0.0.1:7373',
  cert_pem TEXT NOT NULL,
  key_pem TEXT NOT NULL,
  token TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE server_auth (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alias TEXT NOT NULL UNIQUE,
  host TEXT NOT NULL,
  token TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_server_auth_default ON server_auth(is_default);
)sql"));

  // Messages from before this record read as '', the same value as a message that came without any
  // reasoning.
  list.push_back(M("v11", R"sql(
ALTER TABLE messages ADD COLUMN reasoning_content TEXT NOT NULL DEFAULT '';
)sql"));

  // The sessions that predate projects move to __legacy__ between the two project seeds.
  list.push_back(M("v12", R"sql(
ALTER TABLE skills ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;
INSERT INTO projects (name, path, git_remotes, workflow, test_command, lint_command, build_command, git_identity, skills_dir, context_files, languages, created_at, updated_at)
SELECT '__legacy__', '', '[]', 'freehand', '', '', '', '', '', '[]', '[]', 0, 0
WHERE NOT EXISTS (SELECT 1 FROM projects WHERE name = '__legacy__');
UPDATE sessions SET project_id = (SELECT id FROM projects WHERE name = '__legacy__') WHERE project_id IS NULL;
INSERT INTO projects (name, path, git_remotes, workflow, test_command, lint_command, build_command, git_identity, skills_dir, context_files, languages, created_at, updated_at)
SELECT '__setup__', '', '[]', 'readonly', '', '', '', '', '', '[]', '[]', 0, 0
WHERE NOT EXISTS (SELECT 1 FROM projects WHERE name = '__setup__');
INSERT INTO skills (name, description, parameters, command, read_only, created_at, updated_at)
SELECT 'configure-project',
  'Creates the project (name, path to the checkout) and detects a suggested configuration from the checkout. It is the one write a read-only setup session is allowed: use it once the user has named the project and the checkout.',
  '{"type":"object","properties":{"name":{"type":"string","description":"project name"},"path":{"type":"string","description":"path to the checkout"}},"required":["name","path"]}',
  'kiv-agent project add {{name}} {{path}} && kiv-agent project detect {{name}} {{path}}',
  1, 0, 0
WHERE NOT EXISTS (SELECT 1 FROM skills WHERE name = 'configure-project');
UPDATE skills SET read_only = 1 WHERE name = 'configure-project';
)sql"));

  // From here on the column is base, which is what later records and new queries must use; v12
  // above still says path and has to, since it runs first. "user" is quoted because USER is a
  // reserved word in standard SQL. The defaults give each existing project the host 'caller' and
  // the strategy 'shared'.
  list.push_back(M("v13", R"sql(
ALTER TABLE projects RENAME COLUMN path TO base;
ALTER TABLE projects ADD COLUMN host TEXT NOT NULL DEFAULT 'caller';
ALTER TABLE projects ADD COLUMN "user" TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN strategy TEXT NOT NULL DEFAULT 'shared';
)sql"));

  // Copies the project's base into the sessions that already exist: a session of a project with
  // base /src/app gets /src/app. The EXISTS test does more than skip empty bases. For a session
  // without a matching project the subquery would yield NULL, which the NOT NULL column rejects,
  // and the whole statement would fail. New sessions are not filled by the schema; they start with
  // '' unless the writer sets a path.
  list.push_back(M("v14", R"sql(
ALTER TABLE sessions ADD COLUMN workspace_path TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN hostname TEXT NOT NULL DEFAULT '';
UPDATE sessions SET workspace_path = (SELECT p.base FROM projects p WHERE p.id = sessions.project_id)
WHERE EXISTS (SELECT 1 FROM projects p WHERE p.id = sessions.project_id AND p.base <> '');
)sql"));

  // The newest answer of each tool call survives; then the index keeps it that way.
  list.push_back(M("v15", R"sql(
DELETE FROM messages
WHERE role = 'tool' AND tool_call_id <> ''
  AND id < (SELECT MAX(m.id) FROM messages m
            WHERE m.role = 'tool' AND m.session_id = messages.session_id AND m.tool_call_id = messages.tool_call_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_tool_answer ON messages(session_id, tool_call_id) WHERE role = 'tool' AND tool_call_id <> '';
)sql"));

  // key is the primary key, so a setting has one row and a change overwrites it instead of adding
  // history. The settings table of record server_settings has the same shape but is a separate
  // store.
  list.push_back(M("v16", R"sql(
CREATE TABLE client_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
)sql"));

  // The two references to other sessions use SET NULL, so a child session outlives its parent and
  // merely loses the link; idx_sessions_parent also lets SQLite find those children when a parent
  // is deleted. Notices go with their session and extensions with their activity, whereas an
  // activity stays and loses its owner. ref_id, notices.activity_id and by_session are plain
  // integers without a reference: the database neither checks them nor clears them when the row
  // they name is gone.
  list.push_back(M("v17", R"sql(
ALTER TABLE sessions ADD COLUMN parent_id INTEGER REFERENCES sessions(id) ON DELETE SET NULL;
ALTER TABLE sessions ADD COLUMN role TEXT NOT NULL DEFAULT 'main';
ALTER TABLE sessions ADD COLUMN seed_from INTEGER REFERENCES sessions(id) ON DELETE SET NULL;
ALTER TABLE sessions ADD COLUMN depth INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN host TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN hostname TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN "user" TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN allowed_tools TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN last_turn_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_sessions_parent ON sessions(parent_id);
CREATE TABLE activities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  ref_id INTEGER NOT NULL DEFAULT 0,
  owner_session INTEGER REFERENCES sessions(id) ON DELETE SET NULL,
  state TEXT NOT NULL DEFAULT 'starting',
  deadline_at INTEGER NOT NULL,
  original_duration_ms INTEGER NOT NULL,
  heartbeat_interval_ms INTEGER NOT NULL,
  last_heartbeat_at INTEGER NOT NULL DEFAULT 0,
  last_output_at INTEGER NOT NULL DEFAULT 0,
  bytes_produced INTEGER NOT NULL DEFAULT 0,
  warning_sent INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE INDEX idx_activities_owner ON activities(owner_session, state);
CREATE TABLE notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  activity_id INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  delivered_at INTEGER
);
CREATE INDEX idx_notices_session ON notices(session_id, delivered_at);
CREATE TABLE activity_extensions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  activity_id INTEGER NOT NULL REFERENCES activities(id) ON DELETE CASCADE,
  by_session INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql"));

  // Every models row carries a value, '' unless one is set. The effort columns of model_roles and
  // model_aliases come later and are separate from this one.
  list.push_back(M("v18", R"sql(
ALTER TABLE models ADD COLUMN reasoning_effort TEXT NOT NULL DEFAULT '';
)sql"));

  // Entries start unpinned, the ones already logged included. The index idx_api_log_pool, added
  // much later, orders a session's entries by this column first and then by id.
  list.push_back(M("v19", R"sql(
ALTER TABLE api_log ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql"));

  // message_id is not declared as a foreign key, so 0 can stand for a call with no message linked,
  // and deleting a message neither fails nor changes the calls that name it. The column alone
  // leaves existing calls at 0; anything beyond that is up to the step.
  list.push_back(M("v20", R"sql(
ALTER TABLE tool_calls ADD COLUMN message_id INTEGER NOT NULL DEFAULT 0;
)sql", MigrateV20));

  // Sessions that already exist get '' here. The strategy of their project is not copied into
  // them.
  list.push_back(M("v21", R"sql(
ALTER TABLE sessions ADD COLUMN workspace_strategy TEXT NOT NULL DEFAULT '';
)sql"));

  // Unlike v14, which filled workspace_path from the project, this record has no backfill: in an
  // older session all four columns are '', even where its project has a base, host or user. A
  // reader has to expect that mix of a filled path and empty companions.
  list.push_back(M("v22", R"sql(
ALTER TABLE sessions ADD COLUMN workspace_base TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN workspace_host TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN workspace_hostname TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN workspace_user TEXT NOT NULL DEFAULT '';
)sql"));

  // ---- 23 onwards: named records ----
  list.push_back(M("credentials", R"sql(
CREATE TABLE credentials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  service TEXT NOT NULL,
  name TEXT NOT NULL,
  fields TEXT NOT NULL DEFAULT '{}',
  public TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (service, name)
);
)sql"));

  // NOT NULL with default 0, so a session without a recorded end is found with ended_at = 0, not
  // with IS NULL. The sessions rebuild two records further down copies its columns by name and
  // must list this one, or the ends recorded so far would be lost with the old table.
  list.push_back(M("sessions_ended", R"sql(
ALTER TABLE sessions ADD COLUMN ended_at INTEGER NOT NULL DEFAULT 0;
)sql"));

  list.push_back(M("activity_cleanup_turns", R"sql(
ALTER TABLE activities ADD COLUMN cleanup_turns INTEGER NOT NULL DEFAULT 0;
)sql"));

  // Foreign keys off: messages, tool_calls, api_log, notices, activities and sessions itself
  // reference sessions, and dropping the old table with enforcement on would delete or detach
  // every transcript. The autoincrement high-water mark is carried over so that the id of a
  // deleted newest session is never handed out again.
  list.push_back(M("sessions_project_restrict", R"sql(
CREATE TABLE sessions_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  workspace_path TEXT NOT NULL DEFAULT '',
  parent_id INTEGER REFERENCES sessions(id) ON DELETE SET NULL,
  role TEXT NOT NULL DEFAULT 'main',
  seed_from INTEGER REFERENCES sessions(id) ON DELETE SET NULL,
  depth INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '',
  "user" TEXT NOT NULL DEFAULT '',
  allowed_tools TEXT NOT NULL DEFAULT '',
  last_turn_at INTEGER NOT NULL DEFAULT 0,
  workspace_strategy TEXT NOT NULL DEFAULT '',
  workspace_base TEXT NOT NULL DEFAULT '',
  workspace_host TEXT NOT NULL DEFAULT '',
  workspace_hostname TEXT NOT NULL DEFAULT '',
  workspace_user TEXT NOT NULL DEFAULT '',
  ended_at INTEGER NOT NULL DEFAULT 0
);
INSERT INTO sessions_new (id, title, created_at, updated_at, project_id, workspace_path, parent_id, role, seed_from, depth, host, hostname, "user", allowed_tools, last_turn_at, workspace_strategy, workspace_base, workspace_host, workspace_hostname, workspace_user, ended_at)
SELECT id, title, created_at, updated_at, COALESCE(project_id, (SELECT id FROM projects WHERE name = '__legacy__')), workspace_path, parent_id, role, seed_from, depth, host, hostname, "user", allowed_tools, last_turn_at, workspace_strategy, workspace_base, workspace_host, workspace_hostname, workspace_user, ended_at
FROM sessions;
DELETE FROM sqlite_sequence WHERE name = 'sessions_new';
INSERT INTO sqlite_sequence (name, seq) SELECT 'sessions_new', seq FROM sqlite_sequence WHERE name = 'sessions';
DROP TABLE sessions;
ALTER TABLE sessions_new RENAME TO sessions;
CREATE INDEX idx_sessions_updated ON sessions(updated_at);
CREATE INDEX idx_sessions_parent ON sessions(parent_id);
)sql",
                   nullptr, /*no_fk=*/true));

  // The three built-in projects get their flag in two ways: '__setup__' and '__legacy__' exist
  // since v12 and are updated, while 'local' is inserted with builtin already 1. name is UNIQUE,
  // so without the NOT EXISTS test the insert would fail in a store that already has a project
  // called 'local'. In such a store this text leaves the row, its builtin of 0 included, as it is.
  list.push_back(M("projects_builtin", R"sql(
ALTER TABLE projects ADD COLUMN builtin INTEGER NOT NULL DEFAULT 0;
UPDATE projects SET builtin = 1 WHERE name IN ('__setup__', '__legacy__');
INSERT INTO projects (name, base, git_remotes, workflow, test_command, lint_command, build_command, git_identity, skills_dir, context_files, languages, created_at, updated_at, host, "user", strategy, hostname, builtin)
SELECT 'local', '', '[]', 'freehand', '', '', '', '', '', '[]', '[]', 0, 0, 'caller', '', 'shared', '', 1
WHERE NOT EXISTS (SELECT 1 FROM projects WHERE name = 'local');
)sql",
                   MigrateV27));

  // role is the primary key, so a role points to exactly one model, while one model may serve
  // several roles. The reference has no ON DELETE action: with enforcement on, SQLite refuses to
  // delete a model that a role still names, so the role has to be moved or removed first. Creating
  // the table does not need foreign keys off; the flag concerns the step.
  list.push_back(M("model_roles", R"sql(
CREATE TABLE IF NOT EXISTS model_roles (
  role TEXT PRIMARY KEY,
  model_id INTEGER NOT NULL REFERENCES models(id),
  effort TEXT NOT NULL DEFAULT ''
);
)sql",
                   MigrateV28, /*no_fk=*/true));

  // Existing projects and sessions get 0 in all three columns. In projects the NOT NULL and the
  // default last only until project_tree, which makes both columns nullable and copies the zeros
  // over as zeros, so older rows keep 0 where newer ones may hold NULL.
  list.push_back(M("context_budget", R"sql(
ALTER TABLE projects ADD COLUMN context_budget INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN max_turn_iterations INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN context_cutoff INTEGER NOT NULL DEFAULT 0;
)sql"));

  // Only name is unique here. The same rule for host follows as an index in a record of its own,
  // because this text can no longer change once shipped.
  list.push_back(M("forge_adapters", R"sql(
CREATE TABLE IF NOT EXISTS forge_adapters (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  spec TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (name)
);
)sql"));

  // Allows one adapter per host, whether it is enabled or not, and would fail on a table that held
  // two rows for the same host. The comparison is by bytes, so Example.com and example.com count
  // as two hosts unless the writer settles on one spelling.
  list.push_back(M("forge_adapters_host", R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_forge_adapters_host ON forge_adapters(host);
)sql"));

  // One row per session and turn: a second write for the same turn has to update the row, as a
  // plain insert violates the UNIQUE pair. message_id is a bare number with 0 for none, so the row
  // survives the deletion of that message but not that of its session.
  list.push_back(M("session_attributes", R"sql(
CREATE TABLE IF NOT EXISTS session_attributes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_no INTEGER NOT NULL,
  message_id INTEGER NOT NULL DEFAULT 0,
  attributes TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  UNIQUE (session_id, turn_no)
);
CREATE INDEX IF NOT EXISTS idx_session_attributes_session ON session_attributes(session_id, turn_no);
)sql",
                   MigrateV32));

  // requires and forbids hold JSON arrays as text, and '[]' sets no condition. name is the handle
  // by which other records reach a fragment: prompt_fragment_replaces deletes two of them by name.
  list.push_back(M("prompt_fragments", R"sql(
CREATE TABLE IF NOT EXISTS prompt_fragments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  content TEXT NOT NULL,
  requires TEXT NOT NULL DEFAULT '[]',
  forbids TEXT NOT NULL DEFAULT '[]',
  replaces TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
                   MigrateV33));

  // The SQL holds nothing but a comment, yet it counts for the fingerprint like any other text, so
  // even its wording must stay. The columns are added in code because SQLite has no ADD COLUMN IF
  // NOT EXISTS, and the check for a missing column cannot be written in plain SQL.
  list.push_back(M("tool_selectors", R"sql(
-- skills.requires and skills.forbids are added by the step, each only when missing.
)sql",
                   MigrateV34));

  // project_tree depends on this step: its copy reads parent_id and kind by name and fails if they
  // are missing. It also creates idx_projects_derived again, since an index goes away with the
  // table it belongs to.
  list.push_back(M("derived_projects", R"sql(
-- projects.parent_id, projects.kind and idx_projects_derived are added by the step, each only when missing.
)sql",
                   MigrateV35));

  // exit_code is 0 from the start, so 0 alone does not mean success: a job that is still starting
  // has it too, and state or ended_at must be read with it. activity_id is a plain number with 0
  // for none. In this form a job is deleted along with its session; jobs_record_outlives_session
  // changes that to SET NULL.
  list.push_back(M("jobs", R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  activity_id INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '',
  "user" TEXT NOT NULL DEFAULT '',
  workspace TEXT NOT NULL DEFAULT '',
  command TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'pipe',
  state TEXT NOT NULL DEFAULT 'starting',
  pid INTEGER NOT NULL DEFAULT 0,
  pgid INTEGER NOT NULL DEFAULT 0,
  spool TEXT NOT NULL DEFAULT '',
  exit_code INTEGER NOT NULL DEFAULT 0,
  term_signal TEXT NOT NULL DEFAULT '',
  stdin_open INTEGER NOT NULL DEFAULT 1,
  stdout_read INTEGER NOT NULL DEFAULT 0,
  stderr_read INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  last_output_at INTEGER NOT NULL DEFAULT 0,
  bytes_produced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_jobs_session ON jobs(session_id, id);
)sql"));

  // Has to come before the rebuild in jobs_record_outlives_session, whose copy selects
  // stopped_by_session by name. In the rebuilt table the column is NOT NULL with default 0.
  list.push_back(M("jobs_stopped_by_session", R"sql(
-- jobs.stopped_by_session is added by the step when missing.
)sql",
                   MigrateV37));

  // Same shape as model_roles, and it holds on to a model in the same way: with enforcement on, a
  // model cannot be deleted while an alias names it. Several aliases may share a model, each with
  // its own effort.
  list.push_back(M("model_aliases", R"sql(
CREATE TABLE IF NOT EXISTS model_aliases (
  alias TEXT PRIMARY KEY,
  model_id INTEGER NOT NULL REFERENCES models(id),
  effort TEXT NOT NULL DEFAULT ''
);
)sql",
                   MigrateV38));

  // hostname and "user" are kept here once per host name. The next record rebuilds projects
  // without its hostname, "user" and git_identity columns, so whatever is needed from those has to
  // be read before the old table is dropped. That copy also selects model, purpose and attributes,
  // which no SQL text above adds to projects: they must come from a step that has already run.
  list.push_back(M("tool_hosts", R"sql(
CREATE TABLE IF NOT EXISTS tool_hosts (
  name TEXT PRIMARY KEY,
  hostname TEXT NOT NULL DEFAULT '',
  "user" TEXT NOT NULL DEFAULT ''
);
)sql",
                   MigrateV39));

  // Foreign keys off: sessions, project_context and projects itself reference projects; with
  // enforcement on the drop would be refused while sessions exist, or would take the cached
  // context files with it.
  list.push_back(M("project_tree", R"sql(
CREATE TABLE projects_v40 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  base TEXT,
  git_remotes TEXT,
  workflow TEXT,
  test_command TEXT,
  lint_command TEXT,
  build_command TEXT,
  skills_dir TEXT,
  languages TEXT,
  context_files TEXT,
  host TEXT,
  strategy TEXT,
  model TEXT,
  purpose TEXT,
  attributes TEXT,
  context_budget INTEGER,
  max_turn_iterations INTEGER,
  builtin INTEGER NOT NULL DEFAULT 0,
  parent_id INTEGER REFERENCES projects(id) ON DELETE RESTRICT,
  kind TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO projects_v40 (id, name, base, git_remotes, workflow, test_command, lint_command, build_command, skills_dir, languages, context_files, host, strategy, model, purpose, attributes, context_budget, max_turn_iterations, builtin, parent_id, kind, created_at, updated_at)
SELECT id, name, base, git_remotes, workflow, test_command, lint_command, build_command, skills_dir, languages, context_files, host, strategy, model, purpose, attributes, context_budget, max_turn_iterations, builtin, parent_id, kind, created_at, updated_at
FROM projects;
DELETE FROM sqlite_sequence WHERE name = 'projects_v40';
INSERT INTO sqlite_sequence (name, seq) SELECT 'projects_v40', seq FROM sqlite_sequence WHERE name = 'projects';
DROP TABLE projects;
ALTER TABLE projects_v40 RENAME TO projects;
CREATE INDEX idx_projects_name ON projects(name);
CREATE UNIQUE INDEX idx_projects_derived ON projects(parent_id, kind) WHERE parent_id IS NOT NULL;
)sql",
                   MigrateV40, /*no_fk=*/true));

  // Like most columns of the rebuilt projects table these have no default, so existing rows read
  // as NULL and a reader can tell a field that was never set from one set to ''.
  list.push_back(M("project_fields", R"sql(
ALTER TABLE projects ADD COLUMN instructions TEXT;
ALTER TABLE projects ADD COLUMN spawns TEXT;
ALTER TABLE projects ADD COLUMN default_branch TEXT;
)sql"));

  // write has no default, so an insert must state it. tools may be NULL, which keeps "no list
  // given" apart from an empty list. The SQL creates the table empty; records further down that
  // change a purpose find it by name and do nothing when it is absent.
  list.push_back(M("purposes", R"sql(
CREATE TABLE purposes (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL DEFAULT '',
  write TEXT NOT NULL,
  tools TEXT,
  instructions TEXT NOT NULL DEFAULT '',
  bare INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
                   MigrateV42, /*no_fk=*/true));

  // Deletes the two fragments by name, whatever their content is by now, and does nothing where
  // they are absent.
  list.push_back(M("prompt_fragment_replaces", R"sql(
DELETE FROM prompt_fragments WHERE name IN ('purpose-monitor', 'setup-help');
)sql",
                   MigrateV43, /*no_fk=*/true));

  // Nullable, unlike the other workspace columns of sessions, which use ''. A session from before
  // this record therefore has NULL here, and a query for sessions without a baseline needs IS
  // NULL, since = '' does not match them.
  list.push_back(M("session_workspace_baseline", R"sql(
ALTER TABLE sessions ADD COLUMN workspace_baseline TEXT;
)sql"));

  // For a step the ledger records only that there is one, not what it does. Editing the body of
  // MigrateV45 would raise no mismatch, yet databases that already applied the record would keep
  // the old result and differ from new ones. A correction therefore belongs in a new record here
  // as well.
  list.push_back(M("derived_projects_gone", "", MigrateV45, /*no_fk=*/true));
  list.push_back(M("anthropic_provider", "", MigrateV46));
  list.push_back(M("messages_cache_write_tokens", "", MigrateV47));
  list.push_back(M("model_reasoning_roundtrip", "", MigrateV48));
  list.push_back(M("activity_outcome_reported", "", MigrateV49));

  // The step must run before the next record, which copies watcher_session_id by name. That
  // rebuild also carries the id counter over: copying the rows sets the counter of jobs_v51 to the
  // highest id still present, so the text replaces it with the old one. If job 12 was the newest
  // and has been deleted, the copy alone would leave 11 and the next job would be 12 again; with
  // the old counter it becomes 13. The rename then takes the counter along.
  list.push_back(M("jobs_watcher_session", R"sql(
-- jobs.watcher_session_id is added by the step when missing.
)sql",
                   MigrateV50));

  // No table references jobs, so the rebuild runs with enforcement on.
  list.push_back(M("jobs_record_outlives_session", R"sql(
CREATE TABLE jobs_v51 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE SET NULL,
  activity_id INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '',
  "user" TEXT NOT NULL DEFAULT '',
  workspace TEXT NOT NULL DEFAULT '',
  command TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'pipe',
  state TEXT NOT NULL DEFAULT 'starting',
  pid INTEGER NOT NULL DEFAULT 0,
  pgid INTEGER NOT NULL DEFAULT 0,
  spool TEXT NOT NULL DEFAULT '',
  exit_code INTEGER NOT NULL DEFAULT 0,
  term_signal TEXT NOT NULL DEFAULT '',
  stdin_open INTEGER NOT NULL DEFAULT 1,
  stdout_read INTEGER NOT NULL DEFAULT 0,
  stderr_read INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  last_output_at INTEGER NOT NULL DEFAULT 0,
  bytes_produced INTEGER NOT NULL DEFAULT 0,
  stopped_by_session INTEGER NOT NULL DEFAULT 0,
  watcher_session_id INTEGER REFERENCES sessions(id) ON DELETE SET NULL
);
INSERT INTO jobs_v51 (id, session_id, activity_id, host, hostname, "user", workspace, command, mode, state, pid, pgid, spool, exit_code, term_signal, stdin_open, stdout_read, stderr_read, started_at, ended_at, last_output_at, bytes_produced, stopped_by_session, watcher_session_id)
SELECT id, session_id, activity_id, host, hostname, "user", workspace, command, mode, state, pid, pgid, spool, exit_code, term_signal, stdin_open, stdout_read, stderr_read, started_at, ended_at, last_output_at, bytes_produced, stopped_by_session, watcher_session_id
FROM jobs;
DELETE FROM sqlite_sequence WHERE name = 'jobs_v51';
INSERT INTO sqlite_sequence (name, seq) SELECT 'jobs_v51', seq FROM sqlite_sequence WHERE name = 'jobs';
DROP TABLE jobs;
ALTER TABLE jobs_v51 RENAME TO jobs;
CREATE INDEX IF NOT EXISTS idx_jobs_session ON jobs(session_id, id);
)sql"));

  // The skill rewrites below each touch the row only while it holds exactly what the record
  // before left, so a skill the user changed is left alone.
  list.push_back(M("configure_project_force", R"sql(
UPDATE skills SET
  description = 'Creates the project (name, path to the checkout) and detects a suggested configuration from the checkout. It is the one write a read-only setup session is allowed: use it once the user has named the project and the checkout. Pass force as true only when the user means a path that is not a git work tree to be the base.',
  parameters = '{"type":"object","properties":{"name":{"type":"string","description":"project name"},"path":{"type":"string","description":"path to the checkout"},"force":{"type":"boolean","description":"true only when the path is not a git work tree and the user means it as the base anyway: the skill passes --force to project detect"}},"required":["name","path","force"]}',
  command = 'kiv-agent project add {{name}} {{path}} && kiv-agent project detect {{name}} {{path}} $(if [ "{{force}}" = "true" ]; then echo --force; fi)'
WHERE name = 'configure-project'
  AND command = 'kiv-agent project add {{name}} {{path}} && kiv-agent project detect {{name}} {{path}}';
)sql"));

  list.push_back(M("messages_reasoning_present", "", MigrateV53));

  // A log with one row per decision, read per session in id order through the index and deleted
  // with the session. IF NOT EXISTS lets the text run where the table is already there, but it
  // compares only the name: a table with other columns would be kept as it is.
  list.push_back(M("elide_decisions", R"sql(
CREATE TABLE IF NOT EXISTS elide_decisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  verdict TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  tail INTEGER NOT NULL DEFAULT 0,
  freed INTEGER NOT NULL DEFAULT 0,
  r REAL NOT NULL DEFAULT 0,
  n_remaining INTEGER NOT NULL DEFAULT 0,
  shrunk INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_elide_decisions_session ON elide_decisions(session_id, id);
)sql"));

  list.push_back(M("model_usable_context", "", MigrateV55));

  // Nullable, so calls recorded before this column existed read as NULL and not as an empty value.
  list.push_back(M("tool_call_arg_aliases", R"sql(
ALTER TABLE tool_calls ADD COLUMN arg_aliases TEXT;
)sql"));

  // Swaps one phrase inside the text instead of comparing the whole text, so edits elsewhere in
  // the instructions survive. instr() keeps the UPDATE away from a row without the phrase. The new
  // wording does not contain the old phrase, so applying the statement twice would give the same
  // result. The doubled quote in child''s is SQL's escape.
  list.push_back(M("orchestrate_handoff_channel", R"sql(
UPDATE purposes
SET instructions = REPLACE(instructions, 'read what they return', 'read what they hand off on the pull request rather than a child''s transcript (RLM-12)')
WHERE name = 'orchestrate' AND instr(instructions, 'read what they return') > 0;
)sql"));

  list.push_back(M("subagent_answer_message", "", MigrateV58));
  list.push_back(M("elide_rent_and_realized_cost", "", MigrateV59));

  // As in server_config, CHECK (id = 1) allows one row at most. install_id has no default and
  // nothing is inserted here, so a reader must expect an empty table until an id has been stored.
  list.push_back(M("install_identity", R"sql(
CREATE TABLE IF NOT EXISTS install_identity (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  install_id TEXT NOT NULL
);
)sql"));

  list.push_back(M("withheld_signatures", "", MigrateV61));
  list.push_back(M("messages_reasoning_blocks", "", MigrateV62));

  // Titles are unique without regard to case, so "Release" and "release" clash; NOCASE folds ASCII
  // letters only, so "É" and "é" do not. Deleting a list deletes its items, but a list that some
  // item names as child_list_id cannot be deleted until that item is gone. The child index serves
  // that check. seq is indexed but not unique, so two items may share a value, for instance
  // halfway through a reordering. Without AUTOINCREMENT SQLite may give the highest id out again
  // after its row is deleted.
  list.push_back(M("todo_lists", R"sql(
CREATE TABLE IF NOT EXISTS todo_lists (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_todo_lists_title ON todo_lists(title COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS todo_items (
  id INTEGER PRIMARY KEY,
  list_id INTEGER NOT NULL REFERENCES todo_lists(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'open',
  child_list_id INTEGER REFERENCES todo_lists(id) ON DELETE RESTRICT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_todo_items_list ON todo_items(list_id, seq);
CREATE INDEX IF NOT EXISTS idx_todo_items_child ON todo_items(child_list_id);
)sql"));

  list.push_back(M("api_log_headers", R"sql(
ALTER TABLE api_log ADD COLUMN headers TEXT NOT NULL DEFAULT '';
)sql"));

  list.push_back(M("messages_stop_reasons", "", MigrateV65));
  list.push_back(M("models_serving", "", MigrateV66));

  list.push_back(M("sessions_restart_wake", R"sql(
ALTER TABLE sessions ADD COLUMN restart_wake TEXT NOT NULL DEFAULT '';
)sql"));

  list.push_back(M("api_log_origin", R"sql(
ALTER TABLE api_log ADD COLUMN origin TEXT NOT NULL DEFAULT '';
)sql"));

  // Drops the double quotes around {{force}}, so that a value which arrives already quoted for the
  // shell compares as intended. If force expands to 'true' with its quotes, "'true'" keeps them as
  // part of the text and never equals true, while the bare 'true' does. The WHERE clause matches
  // the exact command left by configure_project_force, so a changed command stays.
  list.push_back(M("skill_expansion_quoting", R"sql(
UPDATE skills
SET command = 'kiv-agent project add {{name}} {{path}} && kiv-agent project detect {{name}} {{path}} $(if [ {{force}} = "true" ]; then echo --force; fi)'
WHERE name = 'configure-project'
  AND command = 'kiv-agent project add {{name}} {{path}} && kiv-agent project detect {{name}} {{path}} $(if [ "{{force}}" = "true" ]; then echo --force; fi)';
)sql"));

  list.push_back(M("models_system_prompt_budget", "", MigrateV70));

  // session_id is both primary key and reference, so a session has at most one summary; a newer
  // one overwrites it together with its boundary, and no history is kept.
  list.push_back(M("session_summaries", R"sql(
CREATE TABLE IF NOT EXISTS session_summaries (
  session_id INTEGER PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  boundary INTEGER NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql"));

  list.push_back(M("purposes_health_setup", "", MigrateV72));
  list.push_back(M("activities_failure_reason", "", MigrateV73));
  list.push_back(M("purposes_setup_manual", "", MigrateV74));

  // Changes the description alone and matches it byte for byte against the text set by
  // configure_project_force. The command is not tested, so a row whose command was edited still
  // gets the new description as long as the old one is intact.
  list.push_back(M("skill_configure_cli", R"sql(
UPDATE skills
SET description = 'Creates the project (name, path to the checkout) and detects a suggested configuration from the checkout. It is the one write a read-only setup session is allowed: use it once the user has named the project and the checkout. Pass force as true only when the user means a path that is not a git work tree to be the base. Configuration beyond add and detect is command-line work: `project set` and `project unset` change a field, `project show` prints the resolved values, `project list` the tree and `project template` creates a project with the fields of another. Section 4 of the manual documents every field.'
WHERE name = 'configure-project'
  AND description = 'Creates the project (name, path to the checkout) and detects a suggested configuration from the checkout. It is the one write a read-only setup session is allowed: use it once the user has named the project and the checkout. Pass force as true only when the user means a path that is not a git work tree to be the base.';
)sql"));

  list.push_back(M("purposes_orchestrate_merge", "", MigrateV76));
  list.push_back(M("messages_measured_cost", "", MigrateV77));
  list.push_back(M("purposes_monitor_grep", "", MigrateV78));

  // Replaces only the last sentence of the description, the pointer into the manual. The WHERE
  // clause repeats the full text written by skill_configure_cli, so a row which that record
  // skipped is skipped here too.
  list.push_back(M("purposes_setup_manual_chapters", R"sql(
UPDATE skills
SET description = 'Creates the project (name, path to the checkout) and detects a suggested configuration from the checkout. It is the one write a read-only setup session is allowed: use it once the user has named the project and the checkout. Pass force as true only when the user means a path that is not a git work tree to be the base. Configuration beyond add and detect is command-line work: `project set` and `project unset` change a field, `project show` prints the resolved values, `project list` the tree and `project template` creates a project with the fields of another. The manual''s projects chapter (`kiv-agent manual projects`) documents every field.'
WHERE name = 'configure-project'
  AND description = 'Creates the project (name, path to the checkout) and detects a suggested configuration from the checkout. It is the one write a read-only setup session is allowed: use it once the user has named the project and the checkout. Pass force as true only when the user means a path that is not a git work tree to be the base. Configuration beyond add and detect is command-line work: `project set` and `project unset` change a field, `project show` prints the resolved values, `project list` the tree and `project template` creates a project with the fields of another. Section 4 of the manual documents every field.';
)sql",
                   MigrateV79));

  // Matches by name only, so unlike the rewrites above it also removes a row the user has edited.
  // The table itself stays until the next record, which keeps it available to MigrateV80.
  list.push_back(M("skills_configure_project_retired", R"sql(
DELETE FROM skills WHERE name = 'configure-project';
)sql",
                   MigrateV80));

  // Takes every remaining skill with it, the user's own included. No table created in this list
  // references skills, so foreign keys can stay on. The older records that create and rewrite the
  // table remain necessary: a new database runs through all of them before it gets here.
  list.push_back(M("skills_table_retired", R"sql(
DROP TABLE IF EXISTS skills;
)sql"));

  // One row per root, updated in place. The defaults describe a root with nothing synced yet: no
  // hashes, time 0 and two empty JSON arrays.
  list.push_back(M("config_sync_record", R"sql(
CREATE TABLE IF NOT EXISTS config_sync (
  root TEXT PRIMARY KEY,
  commit_hash TEXT NOT NULL DEFAULT '',
  blob_hash TEXT NOT NULL DEFAULT '',
  synced_at INTEGER NOT NULL DEFAULT 0,
  notice_only INTEGER NOT NULL DEFAULT 0,
  keep_local TEXT NOT NULL DEFAULT '[]',
  drift TEXT NOT NULL DEFAULT '[]'
);
)sql"));

  // NULL in every existing project, as for the fields added by project_fields; the same goes for
  // setup_command in the next record.
  list.push_back(M("projects_env", R"sql(
ALTER TABLE projects ADD COLUMN env TEXT;
)sql"));

  list.push_back(M("projects_setup_command", R"sql(
ALTER TABLE projects ADD COLUMN setup_command TEXT;
)sql"));

  // The unique index covers session and key but not kind, so the same key under two kinds
  // collides: a key has to be distinct within its session by itself. A pin belongs to a message as
  // well as to a session and disappears with whichever is deleted first.
  list.push_back(M("elide_refetch_pins", R"sql(
CREATE TABLE IF NOT EXISTS elide_pins (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  release TEXT NOT NULL DEFAULT '',
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  refetched_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_elide_pins_item ON elide_pins(session_id, key);
)sql"));

  // value has no default, unlike in client_settings, so an insert that leaves it out fails instead
  // of storing ''.
  list.push_back(M("server_settings", R"sql(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql"));

  // Shipped purposes are revised by a further step each time, never by editing an earlier one. The
  // steps run in list order, so MigrateV90 finds what MigrateV87 and MigrateV88 left behind.
  list.push_back(M("purposes_monitor_job_tool", "", MigrateV87));
  list.push_back(M("purposes_health_setup_tool_explain", "", MigrateV88));
  list.push_back(M("sessions_allowed_tools_job_verbs", "", MigrateV89));
  list.push_back(M("purposes_monitor_tools_seed_blob", "", MigrateV90));

  // Ending both indexes in id returns the rows of one session, or of one role within it, in order
  // without a sort. The second is partial and holds only assistant messages with tool calls;
  // SQLite uses it just for queries whose own WHERE clause implies both conditions, so a query
  // that drops either one falls back to another index.
  list.push_back(M("messages_history_indexes", R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_session_role ON messages(session_id, role, id);
CREATE INDEX IF NOT EXISTS idx_messages_tool_rounds ON messages(session_id, id) WHERE role = 'assistant' AND tool_calls != '';
)sql"));

  // A request body shares most of its bytes with the one before it: an entry may keep only what
  // differs from a stored body (head bytes of it, then payload, then its last tail bytes).
  // bytes stays the length a reader gets back.
  list.push_back(M("api_log_bodies", R"sql(
CREATE TABLE IF NOT EXISTS api_log_bodies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_api_log_bodies_session ON api_log_bodies(session_id);
ALTER TABLE api_log ADD COLUMN body_id INTEGER REFERENCES api_log_bodies(id);
ALTER TABLE api_log ADD COLUMN head INTEGER NOT NULL DEFAULT 0;
ALTER TABLE api_log ADD COLUMN tail INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_api_log_body ON api_log(body_id);
CREATE INDEX IF NOT EXISTS idx_api_log_pool ON api_log(session_id, pinned, id, bytes);
)sql"));

  // A running call's streamed output, piece by piece, until the call's output is set or it fails.
  list.push_back(M("tool_output_chunks", R"sql(
CREATE TABLE IF NOT EXISTS tool_output_chunks (
  id INTEGER PRIMARY KEY,
  call_id INTEGER NOT NULL REFERENCES tool_calls(id) ON DELETE CASCADE,
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tool_output_chunks_call ON tool_output_chunks(call_id, id);
)sql"));

  // Model calls the provider billed whose answer no message keeps: a failed turn's last answer,
  // and one-shot alias calls (summaries, image reading). Costs count them with the messages.
  list.push_back(M("call_usage", R"sql(
CREATE TABLE IF NOT EXISTS call_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  model_id INTEGER REFERENCES models(id) ON DELETE SET NULL,
  purpose TEXT NOT NULL DEFAULT '',
  tokens_in INTEGER NOT NULL DEFAULT 0,
  tokens_cached INTEGER NOT NULL DEFAULT 0,
  tokens_cache_write INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0,
  measured_cost REAL NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_call_usage_session ON call_usage(session_id, id);
CREATE INDEX IF NOT EXISTS idx_call_usage_model ON call_usage(model_id);
CREATE INDEX IF NOT EXISTS idx_call_usage_created ON call_usage(created_at);
)sql"));
  list.push_back(M("purposes_texts_uncited", "", MigrateV95));
  list.push_back(M("cache_write_1h", "", MigrateV96));
  // A new record goes directly above this line, after cache_write_1h, and a step for it takes the
  // next position as its number.
  return list;
}

}  // namespace

// The list is built on the first call and then shared: initialisation of a function-local static
// is thread-safe, and each later call returns the same const object. References and pointers into
// it stay valid while the program runs, since nothing is added once it has been built.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> list = BuildMigrations();
  return list;
}

}  // namespace kiv::db
