#pragma once
// The help-centre tool's sync package: what the command line uses.
#include "backend/zendesk/sync/config.hpp"       // SyncConfig, SectionMapping
#include "backend/zendesk/sync/config_loader.hpp"  // SyncConfig::from_yaml
#include "backend/zendesk/sync/engine.hpp"       // SyncEngine
#include "backend/zendesk/sync/frontmatter.hpp"  // parse_frontmatter, dump_frontmatter
#include "backend/zendesk/sync/markdown.hpp"     // html_to_markdown, markdown_to_html
#include "backend/zendesk/sync/records.hpp"      // SyncResult, SyncAction
#include "backend/zendesk/sync/sync_state.hpp"   // SyncState
#include "backend/zendesk/sync/validator.hpp"    // LinkValidator, LinkValidationResult, BrokenLink, LinkType
