// Sending an image to an expander: one SCSI WRITE BUFFER through sg3_utils.
//
// Mode 0x0E (download microcode with offsets, save, defer activate) with
// buffer offset 0 and the whole image as the parameter list: the expander
// stores the image and activates it when its own firmware decides. The image
// is read into one 8 MiB buffer and never split, so an image that fills the
// buffer is refused rather than sent in part.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <scsi/sg_cmds_extra.h>
#include <scsi/sg_lib.h>

#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"

namespace {

constexpr int kWriteBufferMode = 0x0E;

} // namespace

extern "C" int TARQSESFirmwareUpdate(const char *devicePath, const char *imagePath, int kind)
{
    if (!devicePath || !imagePath) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (kind < 0 || kind >= 2) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        VLIBC_LOG_ERR("firmware type is not supported, device:%s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        return -1;
    }
    std::unique_ptr<unsigned char, decltype(&free)> buffer(
        static_cast<unsigned char *>(calloc(1, TARQ_SES_BUFFER_SIZE)), &free);
    if (!buffer) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        VLIBC_LOG_ERR("failed to allocate memory for buffer" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    vlibc::Fd image(open(imagePath, O_RDONLY | O_CLOEXEC));
    if (!image.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        VLIBC_LOG_ERR("failed to open firmware file:%s" VLIBC_ERR_FMT, imagePath, VLIBC_ERR_ARGS);
        return -1;
    }
    // Read up to a full buffer: an image that fills it is too large (below).
    const ssize_t length = vlibc::ReadAll(image.get(), buffer.get(), TARQ_SES_BUFFER_SIZE);
    if (length < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        VLIBC_LOG_ERR("failed to read from firmware file:%s" VLIBC_ERR_FMT, imagePath, VLIBC_ERR_ARGS);
        return -1;
    }
    if (length == TARQ_SES_BUFFER_SIZE) {
        VLIBC_SET_ERR(VLIBC_ERR_BUF_SMALL);
        VLIBC_LOG_ERR("firmware %s size should smaller than %d" VLIBC_ERR_FMT, imagePath, TARQ_SES_BUFFER_SIZE,
                      VLIBC_ERR_ARGS);
        return -1;
    }
    vlibc::Fd device(open(devicePath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!device.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        VLIBC_LOG_ERR("failed to open device %s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        return -1;
    }
    const int res =
        sg_ll_write_buffer(device.get(), kWriteBufferMode, kind, 0, buffer.get(), static_cast<int>(length), true, 0);
    if (res == SG_LIB_CAT_CLEAN)
        return 0;
    VLIBC_SET_ERR(VLIBC_ERR_EXEC);
    switch (res) {
    case SG_LIB_CAT_NOT_READY:
        VLIBC_LOG_ERR("Write buffer failed, device not ready, device:%s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        break;
    case SG_LIB_CAT_ILLEGAL_REQ:
        VLIBC_LOG_ERR("bad field in Write buffer cdb, device:%s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        break;
    case SG_LIB_CAT_UNIT_ATTENTION:
        VLIBC_LOG_ERR("Write buffer not done, unit attention, device:%s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        break;
    case SG_LIB_CAT_INVALID_OP:
        VLIBC_LOG_ERR("Write buffer command not supported, device:%s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        break;
    case SG_LIB_CAT_ABORTED_COMMAND:
        VLIBC_LOG_ERR("Write buffer, aborted command, device:%s" VLIBC_ERR_FMT, devicePath, VLIBC_ERR_ARGS);
        break;
    default:
        VLIBC_LOG_ERR("Write buffer failed res=%d, device:%s" VLIBC_ERR_FMT, res, devicePath, VLIBC_ERR_ARGS);
        break;
    }
    return -1;
}
