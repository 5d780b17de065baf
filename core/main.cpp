// Entry point of the korvane executable: one program, many run modes.
//
// The only place that knows every layer: it hands core the servers of this
// build (run modes) and the factories of the objects plugins may ask for.
// Nothing below it may depend on what is wired here.
#include "control/msgqueue_control.h"
#include "core/checkpassword.h"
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
    Core::RunModes modes;
    modes.pop3 = &Core::CreatePOP3Server;
    modes.imap = &Core::CreateIMAPServer;
    modes.smtp = &Core::CreateSMTPServer;
    modes.ftp = &Core::CreateFTPServer;
    modes.msgqueue = &Core::RunMSGQueue;
    modes.http = &RunHTTPServer;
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
