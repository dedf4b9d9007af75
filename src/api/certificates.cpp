/*
 * Serves the custom CA certificates over HTTP, leaving storage and the rules on size to ssl_certs.
 * Handlers do that work inside http::guard, so a failure becomes an error answer. Upload and
 * delete ask for ValueError to be answered with 400, as the caller's mistake, and for other
 * unexpected failures to be answered with 500.
 */
#include "api/certificates.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include "api/validation.hpp"
#include "backend/core/errors.hpp"
#include "backend/util/ssl_certs.hpp"

namespace vx::api {
namespace {

Value to_json(const ssl_certs::CertificateInfo& info) {
  return model::to_value(schemas::CertificateInfo{info.filename, static_cast<std::int64_t>(info.size),
                                                  info.uploaded_at, info.subject});
}

}  // namespace

http::Router certificates_router() {
  http::Router router("/certificates", "certificates");

  router.get("", [](http::Request&) {
    return http::guard("listing certificates", [] {
      std::vector<Value> list;
      for (const auto& info : ssl_certs::list_certificates()) list.push_back(to_json(info));
      return http::Response::json(http::array(std::move(list)));
    });
  }, {.summary = "List all custom CA certificates.",
.answer = http::list_of<schemas::CertificateInfo>,
.refusals = {500}});

  router.post("", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    return http::guard("uploading certificate", [&] {
      // file_required also accepts a part sent without a file name, so the name can be empty here.
      const std::string name = file.filename().empty() ? "certificate.pem" : file.filename();
      if (name_characters_problem(name)) throw ValueError("Invalid filename");
      // Checked before read_all, which would bring an upload already spilled to disk back into
      // memory whole.
      ssl_certs::check_certificate_size(file.size());
      return http::Response::json(to_json(ssl_certs::save_certificate(name, file.read_all())));
    }, {.status = 500, .value_error_status = 400});
  }, {.summary = "Upload a new custom CA certificate (.pem or .crt file).",
.form = {{.name = "file"}},
.answer = http::model_of<schemas::CertificateInfo>,
.refusals = {400, 500}});

  router.del("/{filename}", [](http::Request& req) {
    // path_param has already refused a name holding a NUL. The name is kept because the answer
    // repeats it after the deletion.
    const std::string filename = req.path_param("filename");
    return http::guard("deleting certificate", [&] {
      ssl_certs::delete_certificate(filename);
      return http::Response::json(model::to_value(schemas::DeletedCertificate{true, filename}));
    }, {.status = 500, .value_error_status = 400});
  }, {.summary = "Delete a custom CA certificate by filename.",
.answer = http::model_of<schemas::DeletedCertificate>,
.refusals = {400, 500}});

  return router;
}

}  // namespace vx::api
