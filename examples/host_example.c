/*
 * A host application on ZorvelHidCoreLib: open a device, query it, update its firmware with
 * progress, commit, close. Only the public header is used.
 *
 *   zorvel_host_example DEVICE [IMAGE]
 *   zorvel_host_example sim:headset fw.bin
 *
 * The library calls back on its own threads while it holds a lock, so the callbacks only copy
 * what they receive into a small mailbox and wake the main thread, which does the work.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, pthread_cond_timedwait */
#include <ZorvelHidCoreLib.h>
#include <ZorvelHidCoreLibCodes.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct Report {
    int32_t status;
    int32_t code;
    double value1;
    double value2;
    char text[512];
} Report;

#define MAILBOX_SIZE 64
static struct {
    pthread_mutex_t lock;
    pthread_cond_t ready;
    Report items[MAILBOX_SIZE];
    unsigned head, count;
} mailbox = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {{0}}, 0, 0};

static void post(int32_t status, int32_t code, double v1, double v2, const char* text) {
    pthread_mutex_lock(&mailbox.lock);
    if (mailbox.count == MAILBOX_SIZE) { /* full: drop the oldest (a progress figure) */
        mailbox.head = (mailbox.head + 1) % MAILBOX_SIZE;
        mailbox.count--;
    }
    Report* r = &mailbox.items[(mailbox.head + mailbox.count) % MAILBOX_SIZE];
    r->status = status;
    r->code = code;
    r->value1 = v1;
    r->value2 = v2;
    snprintf(r->text, sizeof r->text, "%s", text ? text : "");
    mailbox.count++;
    pthread_cond_signal(&mailbox.ready);
    pthread_mutex_unlock(&mailbox.lock);
}

/* Waits up to seconds for the next report; 0 on timeout. */
static int next_report(Report* out, int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&mailbox.lock);
    while (mailbox.count == 0) {
        if (pthread_cond_timedwait(&mailbox.ready, &mailbox.lock, &until) == ETIMEDOUT) {
            pthread_mutex_unlock(&mailbox.lock);
            return 0;
        }
    }
    *out = mailbox.items[mailbox.head];
    mailbox.head = (mailbox.head + 1) % MAILBOX_SIZE;
    mailbox.count--;
    pthread_mutex_unlock(&mailbox.lock);
    return 1;
}

static void on_api_result(Result r) {
    r.text[sizeof r.text - 1] = '\0';
    post(r.status, r.code, r.value1, r.value2, r.text);
}

static void on_update_result(int32_t status, int32_t code, const char* text) {
    post(status, code, 0, 0, text);
}

static void on_log(const char* tag, const char* message) {
    fprintf(stderr, "[%s] %s\n", tag, message);
}

static int is_failure(const Report* r) {
    return r->status == ZORVEL_STATUS_TIMEOUT || r->status == ZORVEL_STATUS_CANCEL ||
           r->status == ZORVEL_STATUS_FAIL;
}

/* Waits for the report with `code` and `status`; prints progress on the way. 0 on failure. */
static int wait_for(int32_t code, int32_t status, Report* out) {
    Report r;
    while (next_report(&r, 120)) {
        if (r.code == ZORVEL_CODE_FOTA_PROGRESS) {
            printf("\rprogress %3s%%", r.text);
            fflush(stdout);
            continue;
        }
        if (r.code == code && r.status == status) {
            if (out) *out = r;
            return 1;
        }
        if (is_failure(&r)) {
            fprintf(stderr, "\nfailed: code %d, status %s: %s\n", (int)r.code,
                    zorvelStatusCodeText(r.status), r.text);
            return 0;
        }
    }
    fprintf(stderr, "\nno report from the library for 120 s\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE [IMAGE]   (DEVICE: /dev/hidrawN or sim:headset)\n",
                argv[0]);
        return 2;
    }
    const char* device = argv[1];
    const char* image = argc > 2 ? argv[2] : NULL;
    Report r;

    /* 1. Log lines (optional), before anything else. */
    if (getenv("ZORVEL_EXAMPLE_LOG")) registerSetLogEnqueueCallback(on_log);

    /* 2. Open the link; this also starts the product-category query. */
    if (initialize(0, 0, device) != 1) {
        fprintf(stderr, "cannot open %s\n", device);
        close_1();
        return 1;
    }
    /* 3. Query results arrive through this callback. */
    registerUpdateApiResultCallback(on_api_result);
    if (!wait_for(ZORVEL_CODE_PRODUCT_CATEGORY, ZORVEL_STATUS_SUCCESS, &r)) goto fail;
    printf("product category %.0f\n", r.value1);

    /* 4. Queries, one at a time. */
    setConnectedDeviceType(0); /* attached directly, not behind a dongle */
    getBatteryInfo();
    if (!wait_for(ZORVEL_CODE_BATTERY_INFO, ZORVEL_STATUS_SUCCESS, &r)) goto fail;
    printf("battery %.0f %%\n", r.value1);

    if (image) {
        /* 5. Update: the target first, then the update-result callback (it belongs to the target's
         *    control), then the settings. */
        setTargetDevice(0);
        registerUpdateResultCallback(on_update_result);
        setBatteryLevel(50);
        setDfuAgentFilepath(image);
        setPingTimerFlag(1);
        requestDFUInfo();
        if (!wait_for(ZORVEL_CODE_FW_VERSION, ZORVEL_STATUS_SUCCESS, &r)) goto fail;
        printf("firmware %s\n", r.text);

        startDataTransfer(); /* resumes by itself what an interrupted run left on the device */
        if (!wait_for(ZORVEL_CODE_FOTA_IMAGE_STATE, ZORVEL_STATUS_REBOOT, NULL)) goto fail;
        printf("\nimage verified; committing\n");

        applyNewFirmware(50); /* the device reboots; the library reconnects */
        if (!wait_for(ZORVEL_CODE_FOTA_COMMIT_STATE, ZORVEL_STATUS_DFU_SUCCESS, NULL)) goto fail;
        printf("Commit ok\n");
    }

    /* 7. Done. */
    close_1();
    return 0;

fail:
    clearResource();
    close_1();
    return 1;
}
