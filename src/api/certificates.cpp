#include "api/certificates.hpp"

#include <nlohmann/json.hpp>

#include "backend/ssl_certs.hpp"

namespace vx::api {
namespace {

http::Json to_json(const ssl_certs::CertificateInfo& info) {
  return http::Json{{"filename", info.filename},
                    {"size", info.size},
                    {"uploaded_at", info.uploaded_at},
                    {"subject", info.subject ? http::Json(*info.subject) : http::Json(nullptr)}};
}

}  // namespace

http::Router certificates_router() {
  http::Router router("/certificates", "certificates");

  router.get("", [](http::Request&) {
    return http::guard("listing certificates", [] {
      http::Json list = http::Json::array();
      for (const auto& info : ssl_certs::list_certificates()) list.push_back(to_json(info));
      return http::Response::json(list);
    });
  }, "List all custom CA certificates.");

  router.post("", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    return http::guard("uploading certificate", [&] {
      const std::string name = file.filename().empty() ? "certificate.pem" : file.filename();
      return http::Response::json(to_json(ssl_certs::save_certificate(name, file.read_all())));
    }, {.status = 500, .value_error_status = 400});
  }, "Upload a new custom CA certificate (.pem or .crt file).");

  router.del("/{filename}", [](http::Request& req) {
    const std::string filename = req.path_param("filename");
    return http::guard("deleting certificate", [&] {
      ssl_certs::delete_certificate(filename);
      return http::Response::json(http::Json{{"success", true}, {"filename", filename}});
    }, {.status = 500, .value_error_status = 400});
  }, "Delete a custom CA certificate by filename.");

  return router;
}

}  // namespace vx::api
