// Test helpers around Node processes: the project's cloud service with its control interface,
// started on a free loopback port with a fresh data folder, and small scripted servers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "identity/identity.h"

namespace cloudtest {

// A node script started with arguments; the first standard-output line that contains
// "http://127.0.0.1:" gives its port. Killed and reaped on Stop and destruction.
class NodeProcess {
 public:
  NodeProcess() = default;
  ~NodeProcess() { Stop(); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  base::Status Start(const std::vector<std::string>& args);
  // SIGTERM (or SIGKILL when hard), then waits for the process.
  void Stop(bool hard = false);
  int Port() const { return port_; }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

struct Device {
  std::string id;
  identity::Identity identity;  // key and id, as the agent keeps them
};

class CloudService {
 public:
  // dataDir empty: a fresh temporary folder, removed at the end.
  CloudService();
  ~CloudService();

  // Serves HTTPS and WSS with a fresh self-signed certificate for 127.0.0.1 (call before
  // Start); the certificate is also the CA file clients trust.
  base::Status UseTLS();
  const std::string& CAFile() const { return caFile_; }
  const std::string& DataDir() const { return data_; }

  // Starts the service (again) with extra options; port 0 picks a free one.
  base::Status Start(const std::vector<std::string>& extra = {}, int port = 0);
  void Stop(bool hard = false) { proc_.Stop(hard); }
  std::string URL() const {
    return (caFile_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(proc_.Port());
  }
  int Port() const { return proc_.Port(); }

  // POST to the control interface; the answer's JSON body (an error for a status >= 300).
  base::Result<base::Json> Control(const std::string& path, const base::Json& body);
  // GET /control/state.
  base::Result<base::Json> State();
  base::Result<base::Json> Post(const std::string& path, const base::Json& body, int wantStatus);

  // A device linked as the agent does it, approved through the control interface.
  base::Result<Device> LinkDevice(const std::string& name = "Signaling test");
  // A quick-support code and secret.
  base::Result<std::pair<std::string, std::string>> SupportCode();

 private:
  std::string data_;
  std::string caFile_, keyFile_;
  NodeProcess proc_;
};

// Writes a self-signed certificate for the IP address 127.0.0.1 and its key (PEM).
base::Status MakeCertificate(const std::string& certFile, const std::string& keyFile);

// The node binary and the folder of the repository (set by CMake).
std::string NodePath();
std::string SourceDir();

}  // namespace cloudtest
