// Entry point of the korvane executable: one program, many run modes.
//
// The only place that knows every layer: it registers the protocols of this
// build with core and hands it the other run modes and the factories of
// the objects plugins may ask for.  Nothing below it may depend on what is
// wired here.
#include "control/msgqueue_control.h"
#include "core/checkpassword.h"
#include "core/protocol.h"
#include "core/run_modes.h"
#include "core/startup.h"
#include "core/utils.h"
#include "imap/imap.h"
#include "mime/mail.h"
#include "pop3/pop3.h"
#include "queue/msgqueue.h"
#include "queue/process.h"
#include "smtp/smtp.h"
#include "webdisk/ftp.h"
#include "webdisk/http.h"

int main(int argc, char **argv) {
    Core::Utils::SetObjectFactories(&NewMSGQueueInstance, &NewMailInstance);
    // The order of registration is the order of the launcher's services,
    // and the first given protocol in it speaks a fatal error.
    for (Core::Protocol (*protocol)() : {&Core::SMTPProtocol, &Core::POP3Protocol, &Core::IMAPProtocol,
                                          &Core::HTTPProtocol, &Core::FTPProtocol})
        Core::RegisterProtocol(protocol());
    Core::RunModes modes;
    modes.msgqueue = &Core::RunMSGQueue;
    modes.control = &RunControlCommand;
    modes.checkpw = [](int argc, char **argv) { return Core::checkPassword(argc, argv); };
    InstallQueueControl();
    Core::Process::Init();
    const int status = Core::KorvaneMain(argc, argv, modes);
    Core::Process::UnInit();
    // An accepted checkpassword login goes on with the caller's next
    // program, now that everything of this process is shut down.
    return Core::RunNextProgram(status);
}
