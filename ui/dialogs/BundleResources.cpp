#include "ui/dialogs/BundleResources.h"

#include <QtCore/qglobal.h>

#include <mutex>

// Outside any namespace, as the resource's registration function is.
static void RegisterBundle() { Q_INIT_RESOURCE(bundle); }

void InitBundleResources() {
    static std::once_flag once;
    std::call_once(once, RegisterBundle);
}
