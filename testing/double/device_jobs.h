// The service's device routes for jobs and volumes, and a storage host beside them, on one service
// double. Written from the wire protocol of the device job endpoints:
//
//   GET  /api/v1/device/jobs/{job}/files/{name}          the code file's bytes
//   GET  /api/v1/device/jobs/{job}/data?path={path}      {"url": the storage address of the file}
//   POST /api/v1/device/jobs/{job}/checkpoints           {name, sha256, size[, content]} ->
//                                                        {"kept": true} or {"kept": false, "upload": address}
//   POST /api/v1/device/jobs/{job}/checkpoints/{name}/stored
//   POST /api/v1/device/jobs/{job}/result                the result body
//   POST /api/v1/device/volumes/{volume}/deleted         {"existed": bool}
//
// Every device route wants "Authorization: Bearer <token>" (401 otherwise). Storage addresses live
// under /storage/ and /upload/ and must come WITHOUT an Authorization header (400 otherwise, and
// the request counts as a leak). Tests script other answers with `ServiceDouble::script` on the
// same paths and read what arrived from the double's request log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/double/double.h"

namespace corvella_testing {

struct HandedCheckpoint {
  std::string name;
  std::string sha256;
  long long size = 0;
  std::string content;  // the bytes, decoded from the inline body or as uploaded
  bool uploaded = false;
  bool stored = false;  // the "stored" call came (uploads only)
};

class JobHost {
 public:
  JobHost(ServiceDouble& server, std::string token);

  // A code file of `job`.
  void file(const std::string& job, const std::string& name, std::string bytes);
  // A data file of `job`, kept in storage.
  void data(const std::string& job, const std::string& path, std::string bytes);

  [[nodiscard]] std::string jobs_path(const std::string& job, const std::string& rest) const {
    return "/api/v1/device/jobs/" + job + "/" + rest;
  }
  [[nodiscard]] static std::string volume_path(const std::string& volume) {
    return "/api/v1/device/volumes/" + volume + "/deleted";
  }

  [[nodiscard]] std::vector<HandedCheckpoint> checkpoints() const;
  // Storage or upload requests that carried an Authorization header.
  [[nodiscard]] int leaks() const;

 private:
  struct State;
  ServiceDouble& server_;
  std::shared_ptr<State> state_;
};

}  // namespace corvella_testing
