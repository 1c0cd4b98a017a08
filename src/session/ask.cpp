/*
 * Copies a viewer's permissions into the question window's own type, leaving out Approval.
 */
#include "session/ask_question.h"

namespace session {

question::Rights rightsOf(const rights::Perms& p) {
  question::Rights r;
  r.control = p.Control;
  r.clipboard = p.Clipboard;
  r.upload = p.Upload;
  r.download = p.Download;
  r.system = p.System;
  r.apps = p.Apps;
  r.audio = p.Audio;
  return r;
}

}  // namespace session
