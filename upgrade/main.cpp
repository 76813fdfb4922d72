#include "platform/console.h"
#include "upgrade/run_upgrade.h"

int main() {
  const platform::console::Session console;
  auto outcome = upgrade::run_upgrade();
  if (outcome.is_error()) {
    return upgrade::end_run(outcome.error());
  }
  return outcome.release_value();
}
