/*
 * Forwards the transactions' non-template operations to their connection, whose full type is
 * needed here but only forward-declared in the header.
 */
#include "platform/database/transaction.h"

#include "platform/database/connection.h"

namespace vantrel::database {

Statement Transaction::prepare(Sql sql) { return connection_.prepare(sql); }

void WriteTransaction::executeScript(Sql script) { connection_.executeScript(script); }

std::int64_t WriteTransaction::changes() const noexcept { return connection_.changes(); }

}  // namespace vantrel::database
