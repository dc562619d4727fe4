#pragma once
// The API's own error: a route or a form refuses a request with a message.
//
// How the request handler answers a failure that reaches it:
//   - ErrorApi: its codigo() with {"error": mensaje()}, GET or POST.
//   - On POST only, the expected failures of the program's services answer 400
//     with {"error": what()} and print nothing: run-time errors
//     (std::runtime_error and what derives from it: destination errors,
//     std::system_error and std::filesystem::filesystem_error, the project's
//     operating-system error) and value errors (std::invalid_argument,
//     std::out_of_range, std::domain_error). A store failure
//     (base::ErrorSQLite) is not one of them.
//   - Anything else, and every non-ErrorApi failure of a GET: 500 with
//     {"error": what()}, and a line on standard error.
#include <stdexcept>
#include <string>

namespace tresol::server {

class ErrorApi : public std::runtime_error {
 public:
  // mensaje is a complete Spanish sentence for the user; codigo an HTTP status.
  explicit ErrorApi(const std::string& mensaje, int codigo = 400)
      : std::runtime_error(mensaje), codigo_(codigo) {}
  std::string mensaje() const { return what(); }
  int codigo() const { return codigo_; }

 private:
  int codigo_;
};

}  // namespace tresol::server
