#include "modules/register_all.h"

#include "modules/customize.h"
#include "modules/multi.h"
#include "modules/notification.h"
#include "modules/user.h"

namespace pl::modules {

void RegisterAll() {
    // Each module's register function is called here, in order; a module registers its type
    // (and, on a cluster master, its after-hooks) exactly once.
    RegisterUser();
    RegisterMulti();
    RegisterNotification();
    RegisterCustomize();
    //
    // The load-balance module (wafmasterload) serves other parts directly and has no routes.
}

}  // namespace pl::modules
