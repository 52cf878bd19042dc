#include "api/fota_settings.h"

DfuSettings& dfuSettings() {
    static DfuSettings settings;
    return settings;
}

FotaSettings& fotaSettings() {
    static FotaSettings* settings = new FotaSettings();
    return *settings;
}
