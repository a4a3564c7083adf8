// The code steps of the migration list, internal to the store.
//
// A step runs inside its record's transaction after the record's SQL, issues every statement
// through that transaction, and never commits or rolls back: an error makes the runner roll the
// whole record back. Steps that add columns check first, and seeds insert only what is missing,
// so a step re-run on a database whose ledger lost the record's row does not fail on what it
// already did. Warnings go to the process's default logger.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/core/db.h"

namespace kiv::db::schema_steps {

// Whether table has column, by "SELECT name FROM pragma_table_info(?)".
Result<bool> ColumnExists(const Context& ctx, Tx& tx, std::string_view table, std::string_view column);
// Whether table has column, by the table_info pragma with the table name written into the
// statement between backquotes. table is always one of this file's constants, never outside text.
Result<bool> HasColumn(const Context& ctx, Tx& tx, std::string_view table, std::string_view column);
// Whether a table of that name exists.
Result<bool> TableExists(const Context& ctx, Tx& tx, std::string_view table);

// Steps up to version 40.
Status MigrateV20(const Context& ctx, Tx& tx);
Status MigrateV27(const Context& ctx, Tx& tx);
Status MigrateV28(const Context& ctx, Tx& tx);
Status MigrateV32(const Context& ctx, Tx& tx);
Status MigrateV33(const Context& ctx, Tx& tx);
Status MigrateV34(const Context& ctx, Tx& tx);
Status MigrateV35(const Context& ctx, Tx& tx);
Status MigrateV37(const Context& ctx, Tx& tx);
Status MigrateV38(const Context& ctx, Tx& tx);
Status MigrateV39(const Context& ctx, Tx& tx);
Status MigrateV40(const Context& ctx, Tx& tx);

// The built-in purposes: the seeds and the rewrites of seeded values.
Status MigrateV42(const Context& ctx, Tx& tx);
Status MigrateV42Purposes(const Context& ctx, Tx& tx);
Status MigrateV72(const Context& ctx, Tx& tx);
Status MigrateV74(const Context& ctx, Tx& tx);
Status MigrateV76(const Context& ctx, Tx& tx);
Status MigrateV78(const Context& ctx, Tx& tx);
Status MigrateV79(const Context& ctx, Tx& tx);
Status MigrateV80(const Context& ctx, Tx& tx);
Status MigrateV87(const Context& ctx, Tx& tx);
Status MigrateV88(const Context& ctx, Tx& tx);
Status MigrateV90(const Context& ctx, Tx& tx);
Status MigrateV95(const Context& ctx, Tx& tx);
Status MigrateV96(const Context& ctx, Tx& tx);

// The other steps from version 43.
Status MigrateV43(const Context& ctx, Tx& tx);
Status MigrateV45(const Context& ctx, Tx& tx);
Status MigrateV46(const Context& ctx, Tx& tx);
Status MigrateV47(const Context& ctx, Tx& tx);
Status MigrateV48(const Context& ctx, Tx& tx);
Status MigrateV49(const Context& ctx, Tx& tx);
Status MigrateV50(const Context& ctx, Tx& tx);
Status MigrateV53(const Context& ctx, Tx& tx);
Status MigrateV55(const Context& ctx, Tx& tx);
Status MigrateV58(const Context& ctx, Tx& tx);
Status MigrateV59(const Context& ctx, Tx& tx);
Status MigrateV61(const Context& ctx, Tx& tx);
Status MigrateV62(const Context& ctx, Tx& tx);
Status MigrateV65(const Context& ctx, Tx& tx);
Status MigrateV66(const Context& ctx, Tx& tx);
Status MigrateV70(const Context& ctx, Tx& tx);
Status MigrateV73(const Context& ctx, Tx& tx);
Status MigrateV77(const Context& ctx, Tx& tx);
Status MigrateV89(const Context& ctx, Tx& tx);

// The built-in instruction texts that the seeds write and the rewrites bring older seeds up to.
extern const std::string_view kWatcherText;       // purpose monitor
extern const std::string_view kOrchestratorText;  // purpose orchestrate
extern const std::string_view kHealthSetupText;   // purpose health-setup

}  // namespace kiv::db::schema_steps
