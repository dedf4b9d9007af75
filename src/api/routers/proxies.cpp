#include "api/routers/proxies.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include "api/http/model_body.hpp"
#include "api/schemas/proxy.hpp"
#include "api/services/proxies.hpp"
#include "api/services/proxy_archive.hpp"
#include "backend/core/value_map.hpp"

namespace vx::api {
namespace {

using schemas::ProxyDetail;

Value detail_of(const adaptors::Proxy& p) { return model::to_value(ProxyDetail::of(p)); }

// Every failure is logged and answered 400; with `let_http_through` the
// route's own HTTP errors (its 404s) pass as they are.
http::GuardOptions failures_as_400(bool let_http_through = false) {
  http::GuardOptions o = http::every_failure_as(400);
  if (let_http_through) o.catch_http_errors = false;
  return o;
}

template <class M>
M read_body(const http::Request& req) {
  return http::read_body_with(req, [](const Value& body) { return model::from_value<M>(body); });
}

[[noreturn]] void not_found(const std::string& id) {
  throw http::HttpError(404, "Proxy with ID '" + id + "' not found");
}

}  // namespace

http::Router proxies_router() {
  http::Router router("/proxies", "proxies");

  router.get("", [](http::Request& req) {
    const bool active_only = req.query_bool("active_only", true);
    const bool force_fetch = req.query_bool("force_fetch", false);
    return http::guard("fetching proxies", [&] {
      std::vector<Value> out;
      for (const auto& p : ProxyService::all(force_fetch, active_only)) out.push_back(detail_of(*p));
      // A stored proxy that cannot be read is shown, with its reason, after
      // the good ones: a connection that names it sends nothing.
      for (const auto& bad : ProxyService::unreadable()) {
        schemas::InvalidProxyDetail entry;
        entry.id = bad.id;
        entry.name = bad.name;
        entry.errors = {bad.error};
        entry.source_file = bad.source_file;
        out.push_back(model::to_value(entry));
      }
      return http::Response::json(http::array(std::move(out)));
    }, failures_as_400());
  }, {.summary = "Get all proxy configurations.",
.query = {{.name = "active_only", .type = http::QueryParam::Type::Boolean, .default_value = Value(true)}, {.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.answer = [](model::JsonSchemaBuilder& b) {
  Value out = Value::map();
  out.as_map().set(Value("type"), Value("array"));
  out.as_map().set(Value("items"), http::any_of<ProxyDetail, schemas::InvalidProxyDetail>(b));
  return out;
},
.refusals = {400}});

  router.get("/{proxy_id}", [](http::Request& req) {
    const std::string id = req.path_param("proxy_id");
    return http::guard("getting proxy " + id, [&] {
      auto proxy = ProxyService::get(id);
      if (!proxy) not_found(id);
      return http::Response::json(detail_of(*proxy));
    }, failures_as_400(true));
  }, {.summary = "Get a specific proxy by ID.",
.answer = http::model_of<ProxyDetail>,
.refusals = {400}});

  router.post("", [](http::Request& req) {
    const auto body = read_body<schemas::ProxyCreate>(req);
    return http::guard("creating proxy", [&] {
      return http::Response::json(detail_of(*ProxyService::create(model::to_value(body))));
    }, failures_as_400());
  }, {.summary = "Create a new proxy configuration.",
.body = http::codec_of<schemas::ProxyCreate>,
.answer = http::model_of<ProxyDetail>,
.refusals = {400}});

  router.put("/{proxy_id}", [](http::Request& req) {
    const std::string id = req.path_param("proxy_id");
    const auto body = read_body<schemas::ProxyUpdate>(req);
    return http::guard("updating proxy " + id, [&] {
      // The path names the proxy; a null never clears a stored value.
      const Value fields = model::to_value(body);
      Value update_data = Value::map();
      for (const auto& [k, v] : fields.as_map()) {
        if (k.as_string() != "id" && !v.is_none()) update_data.as_map().set(k, v);
      }
      return http::Response::json(detail_of(*ProxyService::update(id, update_data)));
    }, failures_as_400());
  }, {.summary = "Update an existing proxy configuration.",
.body = http::codec_of<schemas::ProxyUpdate>,
.answer = http::model_of<ProxyDetail>,
.refusals = {400}});

  router.del("/{proxy_id}", [](http::Request& req) {
    const std::string id = req.path_param("proxy_id");
    return http::guard("deleting proxy " + id, [&] {
      if (!ProxyService::remove(id)) not_found(id);
      return http::Response::json(model::to_value(schemas::Message{"Proxy " + id + " deleted successfully"}));
    }, failures_as_400(true));
  }, {.summary = "Delete a proxy configuration.",
.answer = http::model_of<schemas::Message>,
.refusals = {400}});

  router.post("/{proxy_id}/test", [](http::Request& req) {
    const std::string id = req.path_param("proxy_id");
    const auto body = read_body<schemas::ProxyCreate>(req);
    return http::guard("testing proxy " + id, [&] {
      return http::Response::json(model::to_value(ProxyService::test(id, body)));
    }, failures_as_400());
  }, {.summary = "Test proxy connectivity.",
.body = http::codec_of<schemas::ProxyCreate>,
.answer = http::model_of<schemas::ProxyTestResponse>,
.refusals = {400}});

  router.get("/{proxy_id}/export", [](http::Request& req) {
    const std::string id = req.path_param("proxy_id");
    const bool include_credentials = req.query_bool("include_credentials", false);
    return http::guard("exporting proxy " + id, [&] {
      ProxyExport out = export_proxy(id, include_credentials);
      http::Response r = http::Response::text(std::move(out.zip_bytes), "application/zip");
      r.set_header("Content-Disposition", http::download_disposition(out.download_name));
      return r;
    }, failures_as_400(true));
  }, {.summary = "Export a proxy as a .zip file.",
.query = {{.name = "include_credentials", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.answer_type = "application/zip",
.refusals = {400}});

  router.post("/import", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    return http::guard("importing proxy", [&] {
      return http::Response::json(model::to_value(import_proxy(file)));
    }, failures_as_400(true));
  }, {.summary = "Import a proxy from a .zip or .json file.",
.form = {{.name = "file"}},
.answer = http::model_of<schemas::ImportResult>,
.refusals = {400}});

  return router;
}

}  // namespace vx::api
