#pragma once
// The start-up registrations of the REST kinds, in one place: the "API
// Adaptor" adaptor kind, the "APIConnection" connection kind, the full
// "APITable" table kind and the lookup's finder of a REST table's extract
// language. Every entry role (the server, the execution worker and the
// container flow run) calls it once before it reads any file; calling it
// again changes nothing.
namespace vx::adaptors::api {

void install_rest_kinds();

}  // namespace vx::adaptors::api
