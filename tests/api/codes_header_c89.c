/* Built with a strict C89 compiler (tests/CMakeLists.txt): the codes header stays usable from
 * the oldest C a host application may be written in. */
#include <ZorvelHidCoreLibCodes.h>
#include <string.h>

int zorvelCodesHeaderIsC89(void) {
    enum ZorvelStatusCode status = ZORVEL_STATUS_NOTIFY;
    enum ZorvelMessageCode code = ZORVEL_CODE_FOTA_COMMIT_STATE;
    enum ZorvelResultCode result = ZORVEL_RESULT_COMMIT_FAIL;
    enum ZorvelUpdateState state = ZORVEL_UPDATE_STATE_IMAGE_READY;
    static const char progress[] = ZORVEL_LOG_OVERALL_PROGRESS;
    return strcmp(zorvelStatusCodeText(status), "STATUS_NOTIFY") == 0 && code == 10011 &&
           strcmp(zorvelResultCodeText(result), "COMMIT_FAIL") == 0 && state == 0x0211 &&
           progress[0] == 'o';
}
