#pragma once
// The help-centre client's public names: the client, its errors, the
// resource records and the article HTML functions.
#include "backend/zendesk/client.hpp"      // IWYU pragma: export
#include "backend/zendesk/content.hpp"     // IWYU pragma: export
#include "backend/zendesk/exceptions.hpp"  // IWYU pragma: export
#include "backend/zendesk/models.hpp"      // IWYU pragma: export
