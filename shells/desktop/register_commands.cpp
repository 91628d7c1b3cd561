/*
 * Fills one dispatcher with two groups of commands, the shell's own first and then the product's,
 * each through its registration function.
 */
#include "shells/desktop/register_commands.hpp"

#include "shells/desktop/dispatcher.hpp"
#include "shells/desktop/commands/register.hpp"
#include "shells/desktop/shell_commands.hpp"

namespace velmora::shell {

void register_all_commands(Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  commands::register_product_commands(dispatcher);
}

}  // namespace velmora::shell
