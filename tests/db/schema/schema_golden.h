// The final schema of the store, written out by hand table by table, in the form SchemaDump
// (schema_test.cc) prints a database: columns in stored order with type,
// NOT NULL, default and primary-key position; then indexes (sorted), then foreign keys (by
// column). A column out of order, a lost default or a wrong delete action fails the comparison.
#pragma once

namespace kiv::db::golden {

// Holds one string that the fresh-database test compares as a whole with SchemaDump's output, so
// every space and line break counts. Tables stand in name order, PK1 and PK2 give a column's place
// in the primary key, and a default is printed as SQL text, so DEFAULT '' differs from no default.
// The text starts right after the opening parenthesis and ends with a line break because
// SchemaDump closes each line with one. A record that adds a column needs the same line here after
// the table's existing columns, since SQLite appends added columns. sqlite_sequence is SQLite's
// own AUTOINCREMENT counter table, with untyped columns.
inline constexpr const char kFinalSchema[] = R"(TABLE activities
  id INTEGER PK1 AUTOINCREMENT
  kind TEXT NOT NULL
  ref_id INTEGER NOT NULL DEFAULT 0
  owner_session INTEGER
  state TEXT NOT NULL DEFAULT 'starting'
  deadline_at INTEGER NOT NULL
  original_duration_ms INTEGER NOT NULL
  heartbeat_interval_ms INTEGER NOT NULL
  last_heartbeat_at INTEGER NOT NULL DEFAULT 0
  last_output_at INTEGER NOT NULL DEFAULT 0
  bytes_produced INTEGER NOT NULL DEFAULT 0
  warning_sent INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL
  finished_at INTEGER
  cleanup_turns INTEGER NOT NULL DEFAULT 0
  outcome_reported_to INTEGER NOT NULL DEFAULT 0
  answer_message_id INTEGER NOT NULL DEFAULT 0
  reason TEXT NOT NULL DEFAULT ''
  INDEX idx_activities_owner (owner_session, state)
  FK owner_session -> sessions(id) ON DELETE SET NULL
TABLE activity_extensions
  id INTEGER PK1 AUTOINCREMENT
  activity_id INTEGER NOT NULL
  by_session INTEGER NOT NULL
  duration_ms INTEGER NOT NULL
  reason TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  FK activity_id -> activities(id) ON DELETE CASCADE
TABLE api_log
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  direction TEXT NOT NULL
  bytes INTEGER NOT NULL
  payload TEXT NOT NULL
  created_at INTEGER NOT NULL
  pinned INTEGER NOT NULL DEFAULT 0
  headers TEXT NOT NULL DEFAULT ''
  origin TEXT NOT NULL DEFAULT ''
  body_id INTEGER
  head INTEGER NOT NULL DEFAULT 0
  tail INTEGER NOT NULL DEFAULT 0
  INDEX idx_api_log_body (body_id)
  INDEX idx_api_log_pool (session_id, pinned, id, bytes)
  INDEX idx_api_log_session (session_id, id)
  FK body_id -> api_log_bodies(id) ON DELETE NO ACTION
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE api_log_bodies
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  body TEXT NOT NULL
  INDEX idx_api_log_bodies_session (session_id)
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE call_usage
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  model_id INTEGER
  purpose TEXT NOT NULL DEFAULT ''
  tokens_in INTEGER NOT NULL DEFAULT 0
  tokens_cached INTEGER NOT NULL DEFAULT 0
  tokens_cache_write INTEGER NOT NULL DEFAULT 0
  tokens_out INTEGER NOT NULL DEFAULT 0
  measured_cost REAL NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL DEFAULT 0
  tokens_cache_write_1h INTEGER NOT NULL DEFAULT 0
  INDEX idx_call_usage_created (created_at)
  INDEX idx_call_usage_model (model_id)
  INDEX idx_call_usage_session (session_id, id)
  FK model_id -> models(id) ON DELETE SET NULL
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE client_settings
  key TEXT PK1
  value TEXT NOT NULL DEFAULT ''
  updated_at INTEGER NOT NULL
  PRIMARY KEY (key)
TABLE config_sync
  root TEXT PK1
  commit_hash TEXT NOT NULL DEFAULT ''
  blob_hash TEXT NOT NULL DEFAULT ''
  synced_at INTEGER NOT NULL DEFAULT 0
  notice_only INTEGER NOT NULL DEFAULT 0
  keep_local TEXT NOT NULL DEFAULT '[]'
  drift TEXT NOT NULL DEFAULT '[]'
  PRIMARY KEY (root)
TABLE credentials
  id INTEGER PK1 AUTOINCREMENT
  service TEXT NOT NULL
  name TEXT NOT NULL
  fields TEXT NOT NULL DEFAULT '{}'
  public TEXT NOT NULL DEFAULT '[]'
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  UNIQUE (service, name)
TABLE elide_decisions
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  verdict TEXT NOT NULL DEFAULT ''
  bytes INTEGER NOT NULL DEFAULT 0
  tail INTEGER NOT NULL DEFAULT 0
  freed INTEGER NOT NULL DEFAULT 0
  r REAL NOT NULL DEFAULT 0
  n_remaining INTEGER NOT NULL DEFAULT 0
  shrunk INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL DEFAULT 0
  tokens_in INTEGER NOT NULL DEFAULT 0
  usable_context INTEGER NOT NULL DEFAULT 0
  pressure REAL NOT NULL DEFAULT 0
  overrode INTEGER NOT NULL DEFAULT 0
  rent INTEGER NOT NULL DEFAULT 0
  realized_uncached INTEGER
  realized_next_uncached INTEGER
  withheld INTEGER NOT NULL DEFAULT 0
  INDEX idx_elide_decisions_session (session_id, id)
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE elide_pins
  id INTEGER PK1
  session_id INTEGER NOT NULL
  kind TEXT NOT NULL
  key TEXT NOT NULL
  release TEXT NOT NULL DEFAULT ''
  message_id INTEGER NOT NULL
  refetched_at INTEGER NOT NULL
  UNIQUE INDEX idx_elide_pins_item (session_id, key)
  FK message_id -> messages(id) ON DELETE CASCADE
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE forge_adapters
  id INTEGER PK1 AUTOINCREMENT
  name TEXT NOT NULL
  host TEXT NOT NULL
  enabled INTEGER NOT NULL DEFAULT 1
  spec TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  UNIQUE (name)
  UNIQUE INDEX idx_forge_adapters_host (host)
TABLE install_identity
  id INTEGER PK1
  install_id TEXT NOT NULL
TABLE jobs
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER
  activity_id INTEGER NOT NULL DEFAULT 0
  host TEXT NOT NULL DEFAULT ''
  hostname TEXT NOT NULL DEFAULT ''
  user TEXT NOT NULL DEFAULT ''
  workspace TEXT NOT NULL DEFAULT ''
  command TEXT NOT NULL DEFAULT ''
  mode TEXT NOT NULL DEFAULT 'pipe'
  state TEXT NOT NULL DEFAULT 'starting'
  pid INTEGER NOT NULL DEFAULT 0
  pgid INTEGER NOT NULL DEFAULT 0
  spool TEXT NOT NULL DEFAULT ''
  exit_code INTEGER NOT NULL DEFAULT 0
  term_signal TEXT NOT NULL DEFAULT ''
  stdin_open INTEGER NOT NULL DEFAULT 1
  stdout_read INTEGER NOT NULL DEFAULT 0
  stderr_read INTEGER NOT NULL DEFAULT 0
  started_at INTEGER NOT NULL DEFAULT 0
  ended_at INTEGER NOT NULL DEFAULT 0
  last_output_at INTEGER NOT NULL DEFAULT 0
  bytes_produced INTEGER NOT NULL DEFAULT 0
  stopped_by_session INTEGER NOT NULL DEFAULT 0
  watcher_session_id INTEGER
  INDEX idx_jobs_session (session_id, id)
  FK session_id -> sessions(id) ON DELETE SET NULL
  FK watcher_session_id -> sessions(id) ON DELETE SET NULL
TABLE memories
  id INTEGER PK1 AUTOINCREMENT
  content TEXT NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
TABLE messages
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  role TEXT NOT NULL
  content TEXT NOT NULL DEFAULT ''
  model_id INTEGER
  tokens_in INTEGER NOT NULL DEFAULT 0
  tokens_out INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL
  tool_calls TEXT NOT NULL DEFAULT ''
  tool_call_id TEXT NOT NULL DEFAULT ''
  tokens_cached INTEGER NOT NULL DEFAULT 0
  reasoning_content TEXT NOT NULL DEFAULT ''
  reasoning_signature TEXT NOT NULL DEFAULT ''
  tokens_cache_write INTEGER NOT NULL DEFAULT 0
  reasoning_present INTEGER NOT NULL DEFAULT 0
  reasoning_blocks TEXT NOT NULL DEFAULT ''
  finish_reason TEXT NOT NULL DEFAULT ''
  stop_kind TEXT NOT NULL DEFAULT ''
  measured_cost REAL NOT NULL DEFAULT 0
  tokens_cache_write_1h INTEGER NOT NULL DEFAULT 0
  INDEX idx_messages_session (session_id, id)
  INDEX idx_messages_session_role (session_id, role, id)
  INDEX idx_messages_tool_rounds (session_id, id) WHERE role = 'assistant' AND tool_calls != ''
  UNIQUE INDEX idx_messages_tool_answer (session_id, tool_call_id) WHERE role = 'tool' AND tool_call_id <> ''
  FK model_id -> models(id) ON DELETE NO ACTION
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE model_aliases
  alias TEXT PK1
  model_id INTEGER NOT NULL
  effort TEXT NOT NULL DEFAULT ''
  PRIMARY KEY (alias)
  FK model_id -> models(id) ON DELETE NO ACTION
TABLE model_costs
  id INTEGER PK1 AUTOINCREMENT
  provider_id INTEGER NOT NULL
  model_name TEXT NOT NULL
  input REAL NOT NULL
  cache_read REAL NOT NULL
  output REAL NOT NULL
  currency TEXT NOT NULL DEFAULT '$'
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  cache_write REAL NOT NULL DEFAULT 0
  cache_write_1h REAL
  UNIQUE (provider_id, model_name)
  FK provider_id -> providers(id) ON DELETE CASCADE
TABLE models
  id INTEGER PK1 AUTOINCREMENT
  provider_id INTEGER NOT NULL
  name TEXT NOT NULL
  reasoning_effort TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  capabilities TEXT NOT NULL DEFAULT '[]'
  max_output_tokens INTEGER NOT NULL DEFAULT 0
  reasoning_roundtrip TEXT NOT NULL DEFAULT 'all'
  usable_context INTEGER NOT NULL DEFAULT 0
  serving TEXT NOT NULL DEFAULT ''
  max_system_prompt_kib INTEGER NOT NULL DEFAULT 0
  UNIQUE (provider_id, name)
  FK provider_id -> providers(id) ON DELETE CASCADE
TABLE notices
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  kind TEXT NOT NULL
  activity_id INTEGER NOT NULL DEFAULT 0
  body TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  delivered_at INTEGER
  INDEX idx_notices_session (session_id, delivered_at)
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE project_context
  project_id INTEGER NOT NULL PK1
  file TEXT NOT NULL PK2
  content TEXT NOT NULL DEFAULT ''
  updated_at INTEGER NOT NULL
  PRIMARY KEY (project_id, file)
  FK project_id -> projects(id) ON DELETE CASCADE
TABLE projects
  id INTEGER PK1 AUTOINCREMENT
  name TEXT NOT NULL
  base TEXT
  git_remotes TEXT
  test_command TEXT
  lint_command TEXT
  build_command TEXT
  skills_dir TEXT
  languages TEXT
  context_files TEXT
  host TEXT
  strategy TEXT
  model TEXT
  purpose TEXT
  attributes TEXT
  context_budget INTEGER
  max_turn_iterations INTEGER
  builtin INTEGER NOT NULL DEFAULT 0
  parent_id INTEGER
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  instructions TEXT
  spawns TEXT
  default_branch TEXT
  cost_ceiling REAL
  env TEXT
  setup_command TEXT
  INDEX idx_projects_name (name)
  UNIQUE (name)
  FK parent_id -> projects(id) ON DELETE RESTRICT
TABLE prompt_fragments
  id INTEGER PK1 AUTOINCREMENT
  name TEXT NOT NULL
  content TEXT NOT NULL
  requires TEXT NOT NULL DEFAULT '[]'
  forbids TEXT NOT NULL DEFAULT '[]'
  category TEXT NOT NULL
  sort_order INTEGER NOT NULL DEFAULT 0
  enabled INTEGER NOT NULL DEFAULT 1
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  UNIQUE (name)
TABLE providers
  id INTEGER PK1 AUTOINCREMENT
  name TEXT NOT NULL
  base_url TEXT NOT NULL
  api_key TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  kind TEXT NOT NULL DEFAULT 'openai'
  UNIQUE (name)
TABLE purposes
  name TEXT PK1
  description TEXT NOT NULL DEFAULT ''
  write TEXT NOT NULL
  tools TEXT
  instructions TEXT NOT NULL DEFAULT ''
  bare INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  PRIMARY KEY (name)
TABLE schema_migrations
  version INTEGER PK1
  applied_at INTEGER NOT NULL
  name TEXT
  fingerprint TEXT NOT NULL DEFAULT ''
  UNIQUE INDEX idx_schema_migrations_name (name)
TABLE server_auth
  id INTEGER PK1 AUTOINCREMENT
  alias TEXT NOT NULL
  host TEXT NOT NULL
  token TEXT NOT NULL
  fingerprint TEXT NOT NULL
  is_default INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL
  INDEX idx_server_auth_default (is_default)
  UNIQUE (alias)
TABLE server_config
  id INTEGER PK1
  alias TEXT NOT NULL
  host TEXT NOT NULL
  listen TEXT NOT NULL DEFAULT '127.0.0.1:7373'
  cert_pem TEXT NOT NULL
  key_pem TEXT NOT NULL
  token TEXT NOT NULL
  created_at INTEGER NOT NULL
TABLE session_attributes
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  turn_no INTEGER NOT NULL
  message_id INTEGER NOT NULL DEFAULT 0
  attributes TEXT NOT NULL DEFAULT '[]'
  created_at INTEGER NOT NULL
  INDEX idx_session_attributes_session (session_id, turn_no)
  UNIQUE (session_id, turn_no)
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE session_summaries
  session_id INTEGER PK1
  boundary INTEGER NOT NULL DEFAULT 0
  summary TEXT NOT NULL DEFAULT ''
  updated_at INTEGER NOT NULL DEFAULT 0
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE sessions
  id INTEGER PK1 AUTOINCREMENT
  title TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  project_id INTEGER NOT NULL
  workspace_path TEXT NOT NULL DEFAULT ''
  parent_id INTEGER
  role TEXT NOT NULL DEFAULT 'main'
  seed_from INTEGER
  depth INTEGER NOT NULL DEFAULT 0
  host TEXT NOT NULL DEFAULT ''
  hostname TEXT NOT NULL DEFAULT ''
  user TEXT NOT NULL DEFAULT ''
  allowed_tools TEXT NOT NULL DEFAULT ''
  last_turn_at INTEGER NOT NULL DEFAULT 0
  workspace_strategy TEXT NOT NULL DEFAULT ''
  workspace_base TEXT NOT NULL DEFAULT ''
  workspace_host TEXT NOT NULL DEFAULT ''
  workspace_hostname TEXT NOT NULL DEFAULT ''
  workspace_user TEXT NOT NULL DEFAULT ''
  ended_at INTEGER NOT NULL DEFAULT 0
  model_id INTEGER
  model_effort TEXT NOT NULL DEFAULT ''
  context_cutoff INTEGER NOT NULL DEFAULT 0
  purpose TEXT NOT NULL DEFAULT ''
  workspace_baseline TEXT
  restart_wake TEXT NOT NULL DEFAULT ''
  INDEX idx_sessions_parent (parent_id)
  INDEX idx_sessions_updated (updated_at)
  FK model_id -> models(id) ON DELETE NO ACTION
  FK parent_id -> sessions(id) ON DELETE SET NULL
  FK project_id -> projects(id) ON DELETE RESTRICT
  FK seed_from -> sessions(id) ON DELETE SET NULL
TABLE settings
  key TEXT PK1
  value TEXT NOT NULL
  updated_at INTEGER NOT NULL
  PRIMARY KEY (key)
TABLE sqlite_sequence
  name
  seq
TABLE system_prompts
  id INTEGER PK1 AUTOINCREMENT
  version INTEGER NOT NULL
  content TEXT NOT NULL
  active INTEGER NOT NULL DEFAULT 0
  created_at INTEGER NOT NULL
  UNIQUE (version)
TABLE todo_items
  id INTEGER PK1
  list_id INTEGER NOT NULL
  seq INTEGER NOT NULL
  title TEXT NOT NULL
  prompt TEXT NOT NULL
  state TEXT NOT NULL DEFAULT 'open'
  child_list_id INTEGER
  created_at INTEGER NOT NULL
  INDEX idx_todo_items_child (child_list_id)
  INDEX idx_todo_items_list (list_id, seq)
  FK child_list_id -> todo_lists(id) ON DELETE RESTRICT
  FK list_id -> todo_lists(id) ON DELETE CASCADE
TABLE todo_lists
  id INTEGER PK1
  title TEXT NOT NULL
  created_at INTEGER NOT NULL
  UNIQUE INDEX idx_todo_lists_title (title COLLATE NOCASE)
TABLE tool_calls
  id INTEGER PK1 AUTOINCREMENT
  session_id INTEGER NOT NULL
  call_id TEXT NOT NULL
  tool TEXT NOT NULL
  arguments TEXT NOT NULL DEFAULT '{}'
  status TEXT NOT NULL DEFAULT 'pending'
  output TEXT NOT NULL DEFAULT ''
  exit_code INTEGER
  error TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  finished_at INTEGER
  message_id INTEGER NOT NULL DEFAULT 0
  arg_aliases TEXT
  INDEX idx_tool_calls_session (session_id, id)
  FK session_id -> sessions(id) ON DELETE CASCADE
TABLE tool_hosts
  name TEXT PK1
  hostname TEXT NOT NULL DEFAULT ''
  user TEXT NOT NULL DEFAULT ''
  PRIMARY KEY (name)
TABLE tool_output_chunks
  id INTEGER PK1
  call_id INTEGER NOT NULL
  data TEXT NOT NULL
  INDEX idx_tool_output_chunks_call (call_id, id)
  FK call_id -> tool_calls(id) ON DELETE CASCADE
)";

}  // namespace kiv::db::golden
