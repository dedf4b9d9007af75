/*
 * Builds the Python source of a new adaptor script for one action and puts it into the adaptor's
 * scripts folder. The texts are kept in pieces: a head that opens the docstring of `execute`,
 * shared reference blocks, and a tail that closes it. The pieces are joined once into static
 * tables, still holding their `{field}` marks and doubled braces. generate_script picks the text
 * of an action, or the generic one, and render turns it into Python with the names and connection
 * notes filled in. create_script_file checks the file name first, generates the text next and
 * writes last, refusing to replace an existing file.
 */
#include "backend/adaptors/api/script_templates.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "backend/core/atomic_file.hpp"
#include "backend/core/errors.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {
namespace {

// ---- reference blocks and templates, as stored ------------------------------

constexpr std::string_view kRecordRef = R"TPL(
    Record reference (available as a global — no import needed):
        record = Record(table=context.table, data={{}})  # data dict is required
        record.data["field_name"] = value              # read/write field values
        record.primary_key_value                       # primary key (auto-set from data)
        record.set_primary_key_value(value)            # explicitly set primary key
        record.context                                 # dict of contextual/response parameters
)TPL";

// Goes into the two field templates, whose scripts build Field objects. Like the other reference
// blocks it lands inside the docstring of `execute`, so it must not contain three double quotes in
// a row: they would end the docstring early and turn the rest into broken code.
constexpr std::string_view kFieldRef = R"TPL(
    Field reference (available as a global — no import needed):
        field = Field.load_from_data(
            name="field_name",                      # (str, required)
            label="Field Label",                    # (str, optional)
            description="Help text",                # (str, optional)
            field_type_name="String",               # String | Integer | Boolean | Numeric |
                                                    # Date | DateTime | Time | Duration |
                                                    # Reference | Choice | List | Currency | Other
            is_primary_key=False,                   # (bool) marks the primary key field
            is_display_field=False,                 # (bool) field shown as record label
            readable=True,                          # (bool) can be read
            creatable=True,                         # (bool) can be set on create
            updatable=True,                         # (bool) can be set on update
            queryable=True,                         # (bool) can be used in filters
            required_on_create=False,               # (bool) mandatory for inserts
            required_on_update=False,               # (bool) mandatory for updates
            calculated=False,                       # (bool) server-computed field
            allow_conversion_to_choice_field=True,  # (bool) eligible for choice detection
            context={{}},                             # (dict) extra API metadata to preserve
        )
)TPL";

// Used both where a script returns AttachmentMetadata (extract_attachment_metadata) and where it
// receives one (extract_attachment). The leading newline of the raw string gives the blank line
// that separates the block from the text before it.
constexpr std::string_view kAttachmentMetaRef = R"TPL(
    AttachmentMetadata reference (available as a global — no import needed):
        AttachmentMetadata(
            file_name="report.pdf",       # (str, required)
            file_type="application/pdf",  # (str | None) MIME type
            file_size=1024,               # (int | None) size in bytes
            url="https://...",            # (str | None) download URL
            record_id="ABC123",           # (str | int | None) parent record ID
        )
)TPL";

// `base64_data` takes the encoded bytes, not the raw content; the example's `base64.b64encode(b)`
// works because both templates using this block import base64 in their heads.
constexpr std::string_view kAttachmentRef = R"TPL(
    Attachment reference (available as a global — no import needed):
        Attachment(
            file_name="report.pdf",           # (str, required)
            base64_data=base64.b64encode(b),  # (bytes, required) base64-encoded content
            url="https://...",                # (str | None) source/download URL
            file_type="application/pdf",      # (str | None) auto-guessed if omitted
            file_size=None,                   # (int | None) auto-calculated if omitted
            record_id=None,                   # (str | int | None) parent record ID
        )
        attachment.decoded_data()   # -> bytes (raw file content)
        attachment.base64_string()  # -> str (base64 as string)
)TPL";

// The one block that every template includes, the generic one too, so its wording has to hold for
// any action. Comments after a doubled brace pair stand two columns further right here and line up
// once rendered: the one behind `"GET",` is at column 35 of its line's text, the one behind
// `params={{...}},` at 37, which becomes 35 when the two pairs shrink. The default
// `raise_on_error=True` is why the examples read `response.json()` without testing `response.ok`.
constexpr std::string_view kHttpRef = R"TPL(
    HTTP requests:
        response = await context.connection.request(
            "GET",                             # method: GET, POST, PUT, PATCH, DELETE
            "/api/endpoint",                   # url: relative to api_root, or absolute
            params={{"key": "value"}},           # query parameters (optional)
            data={{"key": "value"}},             # body as JSON (optional)
            headers={{"X-Custom": "val"}},       # extra headers (optional)
            files={{"f": (name, bytes, mime)}},  # multipart upload (optional)
            timeout=30,                        # timeout in seconds (optional)
            raise_on_error=True,               # raise on non-2xx (default True)
        )

    HTTPResponse:
        response.ok           # bool  - True if 200-299
        response.status_code  # int   - HTTP status code
        response.json()       # dict | list | None - parsed JSON body
        response.text         # str   - raw body
        response.content      # bytes - raw bytes (for file downloads)
        response.headers      # dict  - response headers
)TPL";

// A head starts with the docstring quotes at the first character, so the "Script action for:" line
// falls within the first 500 characters, where parse_action_type looks for it. It ends right at
// the `{connection_auth_ref}` mark with no newline after it; the line breaks around that block
// come from build_connection_auth_ref. The `execute` docstring is still open at this point, and
// the tail closes it.
constexpr std::string_view kExtractHead = R"TPL("""
Script action for: Extract
Adaptor: {adaptor_name}

This script is called to extract (list) records from the target system.
It should return a list of Record objects.
"""
import json


async def execute(context):
    """Extract records from the target system.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table to extract from
        context.table_name       (str)            - The name of the table
        context.query            (Query | None)   - Filter query, if provided by the caller
        context.fields           (list[str] | None) - Requested field names, or None for all
        context.limit            (int | None)     - Maximum number of records to return
        context.offset           (int | None)     - Number of records to skip
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The tail begins inside the docstring and closes it before the first line of code. Braces are
// doubled in the f-string, in the dict literals and in the commented-out lines alike, because
// render works on the whole text and knows nothing of Python: `{{context.table_name}}` comes out
// as `{context.table_name}`. Unedited, the script returns an empty list, which passes the check
// for a list result.
constexpr std::string_view kExtractTail = R"TPL(
    Returns:
        list[Record] - A list of Record objects extracted from the system.

    Example:
        response = await context.connection.request(
            "GET",
            f"/api/table/{{context.table_name}}",
            params={{"limit": context.limit, "offset": context.offset}},
        )
        records = []
        for item in response.json():
            record = Record(table=context.table, data={{}})
            record.data["sys_id"] = item["sys_id"]
            record.data["name"] = item["name"]
            records.append(record)
        return records
    """
    # TODO: Implement extraction logic
    records = []

    # Example: Make an authenticated API request
    # response = await context.connection.request(
    #     "GET",
    #     "/api/table/" + context.table_name,
    #     params={{"limit": context.limit, "offset": context.offset}},
    # )
    # records = []
    # for item in response.json():
    #     record = Record(table=context.table, data={{}})
    #     record.data["sys_id"] = item["sys_id"]
    #     record.data["name"] = item["name"]
    #     records.append(record)
    # return records

    return records
)TPL";

// The label "Extract Single Record" is the one label here whose lower-case form with underscores,
// `extract_single_record`, differs from its action name, `extract_single`. Reading the action back
// from such a file therefore depends on the label being known to parse_action_type, not on its
// fallback.
constexpr std::string_view kExtractSingleHead = R"TPL("""
Script action for: Extract Single Record
Adaptor: {adaptor_name}

This script is called to extract a single record by its ID.
It should return a single Record object.
"""
import json


async def execute(context):
    """Extract a single record by ID from the target system.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table to extract from
        context.table_name       (str)            - The name of the table
        context.record_id        (str)            - The ID of the record to extract
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The unedited body returns None, which validate_return_type never lets through, so where a Record
// is promised the script has to be filled in before its result can pass. The example copies the
// response's keys into `record.data` one by one and keeps the Record tied to `context.table`.
constexpr std::string_view kExtractSingleTail = R"TPL(
    Returns:
        Record - A single Record object.

    Example:
        response = await context.connection.request(
            "GET",
            f"/api/table/{{context.table_name}}/{{context.record_id}}",
        )
        record = Record(table=context.table, data={{}})
        for key, value in response.json().items():
            record.data[key] = value
        return record
    """
    # TODO: Implement single record extraction
    # response = await context.connection.request(
    #     "GET",
    #     f"/api/table/{{context.table_name}}/{{context.record_id}}",
    # )
    # record = Record(table=context.table, data={{}})
    # for key, value in response.json().items():
    #     record.data[key] = value
    # return record

    return None
)TPL";

// Offers the query but no fields, limit or offset, unlike the extract head: a count covers the
// matching records as a whole, not a page of them.
constexpr std::string_view kSourceCountHead = R"TPL("""
Script action for: Source Count
Adaptor: {adaptor_name}

This script is called to count the number of records matching a query.
It should return an integer.
"""
import json


async def execute(context):
    """Count records matching the given query.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table to count records in
        context.table_name       (str)            - The name of the table
        context.query            (Query | None)   - Filter query, if provided
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example falls back to 0 when the response has no "count" key, and the unedited body returns
// 0 as well. Both are ints and pass the return check, so a count of 0 from a fresh script says
// nothing about the target system.
constexpr std::string_view kSourceCountTail = R"TPL(
    Returns:
        int - The number of records matching the query.

    Example:
        response = await context.connection.request(
            "GET",
            f"/api/table/{{context.table_name}}/count",
        )
        return response.json().get("count", 0)
    """
    # TODO: Implement count logic
    # response = await context.connection.request(
    #     "GET",
    #     f"/api/table/{{context.table_name}}/count",
    # )
    # return response.json().get("count", 0)

    return 0
)TPL";

// Written for one record per call, so the context holds `record`; the batch variant below holds
// `records` instead. A script moved from one action to the other has to change both the name it
// reads and the shape of what it returns.
constexpr std::string_view kInsertHead = R"TPL("""
Script action for: Insert
Adaptor: {adaptor_name}

This script is called once per record to insert it into the target system.
It should return a Record with the result (e.g., the created record with its new ID).
"""
import json


async def execute(context):
    """Insert a single record into the target system.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The target table
        context.table_name       (str)            - The name of the table
        context.record           (Record)         - The record to insert (access fields via record.data)
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// In the example the server's ID goes into `record.data` before `set_primary_key_value()` is
// called without a value, since the key is then taken from the data; the other way round the new
// ID would not be there yet. The unedited body hands the input record back, so it returns a Record
// although nothing was sent.
constexpr std::string_view kInsertTail = R"TPL(
    Returns:
        Record - The inserted record (typically with the new ID set).

    Example:
        response = await context.connection.request(
            "POST",
            f"/api/table/{{context.table_name}}",
            data=context.record.data,
        )
        result = response.json()
        # Update the record with the server-assigned ID
        context.record.data["sys_id"] = result["sys_id"]
        context.record.set_primary_key_value()
        return context.record
    """
    # TODO: Implement insert logic
    # response = await context.connection.request(
    #     "POST",
    #     f"/api/table/{{context.table_name}}",
    #     data=context.record.data,
    # )
    # result = response.json()
    # # Update the record with the server-assigned ID
    # context.record.data["sys_id"] = result["sys_id"]
    # context.record.set_primary_key_value()
    # return context.record

    return context.record
)TPL";

// The script runs once for the whole batch, so it gets a list and answers with a list, which is
// also what the return check looks at: any list passes, whatever its elements are.
constexpr std::string_view kInsertMultipleHead = R"TPL("""
Script action for: Insert Multiple
Adaptor: {adaptor_name}

This script is called once with a batch of records to insert.
It should return a list of Records with results.
"""
import json


async def execute(context):
    """Insert multiple records into the target system in a single batch.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The target table
        context.table_name       (str)            - The name of the table
        context.records          (list[Record])   - The records to insert
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example pairs records with response items by position through `zip`, so it fits an endpoint
// that answers in the order of the request. `zip` stops at the shorter side: with three records
// and two response items, the third record keeps its old data and key but is still in the returned
// list.
constexpr std::string_view kInsertMultipleTail = R"TPL(
    Returns:
        list[Record] - The inserted records (typically with new IDs set).

    Example:
        response = await context.connection.request(
            "POST",
            f"/api/table/{{context.table_name}}/batch",
            data=[record.data for record in context.records],
        )
        # Update each record with the server-assigned IDs
        for record, result in zip(context.records, response.json()):
            record.data["sys_id"] = result["sys_id"]
            record.set_primary_key_value()
        return context.records
    """
    # TODO: Implement bulk insert logic
    # response = await context.connection.request(
    #     "POST",
    #     f"/api/table/{{context.table_name}}/batch",
    #     data=[record.data for record in context.records],
    # )
    # # Update each record with the server-assigned IDs
    # for record, result in zip(context.records, response.json()):
    #     record.data["sys_id"] = result["sys_id"]
    #     record.set_primary_key_value()
    # return context.records

    return context.records
)TPL";

// `record_id` repeats the record's primary key value so that the script can build the URL without
// reading the record. The continuation line below it is aligned by hand with the description
// column.
constexpr std::string_view kUpdateHead = R"TPL("""
Script action for: Update
Adaptor: {adaptor_name}

This script is called once per record to update it in the target system.
It should return a Record with the result.
"""
import json


async def execute(context):
    """Update a single record in the target system.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The target table
        context.table_name       (str)            - The name of the table
        context.record           (Record)         - The record with updated data
        context.record_id        (str)            - The ID of the record to update
                                                    (from record.primary_key_value)
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example ignores the response and returns the record it was given, so values the server
// computes during the update are not seen by the caller unless the script copies them in, as the
// insert example does with the new ID.
constexpr std::string_view kUpdateTail = R"TPL(
    Returns:
        Record - The updated record.

    Example:
        await context.connection.request(
            "PATCH",
            f"/api/table/{{context.table_name}}/{{context.record_id}}",
            data=context.record.data,
        )
        return context.record
    """
    # TODO: Implement update logic
    # await context.connection.request(
    #     "PATCH",
    #     f"/api/table/{{context.table_name}}/{{context.record_id}}",
    #     data=context.record.data,
    # )
    # return context.record

    return context.record
)TPL";

// `existing_records` is offered by this head alone: it lets a script compare old and new data and
// send just the differences. The single update head has no such variable.
constexpr std::string_view kUpdateMultipleHead = R"TPL("""
Script action for: Update Multiple
Adaptor: {adaptor_name}

This script is called once with a batch of records to update.
It should return a list of Records with results.
"""
import json


async def execute(context):
    """Update multiple records in the target system in a single batch.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The target table
        context.table_name       (str)            - The name of the table
        context.records          (list[Record])   - The records with updated data
        context.existing_records (list[Record])   - The existing records before update
                                                    (useful for computing deltas)
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The payload is a list of dicts, each written with doubled braces on one line, so `{{"id": ...}}`
// becomes `{"id": ...}`. Each entry carries its own ID because the batch URL, unlike that of a
// single update, names no record.
constexpr std::string_view kUpdateMultipleTail = R"TPL(
    Returns:
        list[Record] - The updated records.

    Example:
        payload = [
            {{"id": record.primary_key_value, "data": record.data}}
            for record in context.records
        ]
        await context.connection.request(
            "PATCH",
            f"/api/table/{{context.table_name}}/batch",
            data=payload,
        )
        return context.records
    """
    # TODO: Implement bulk update logic
    return context.records
)TPL";

// The result is a dict keyed by field name, not a list, and the text says so twice, here and in
// the tail, because the examples of the other actions return lists or single objects.
constexpr std::string_view kFieldMetadataHead = R"TPL("""
Script action for: Field Metadata
Adaptor: {adaptor_name}

This script is called to discover the fields available on a table.
It should return a dict mapping field names to Field objects.
"""
import json


async def execute(context):
    """Extract field metadata for the given table.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table to get field metadata for
        context.table_name       (str)            - The name of the table
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example keys the dict by `field.name`, so when the response names a field twice the later
// entry replaces the earlier one. Missing flags fall back to the same defaults the field reference
// lists, for instance readable True and calculated False, and `context=item` keeps the untouched
// response entry with the field. `return {{}}` renders to `return {}`, an empty dict.
constexpr std::string_view kFieldMetadataTail = R"TPL(
    Returns:
        dict[str, Field] - A dictionary of field name to Field object.

    Example:
        response = await context.connection.request(
            "GET",
            f"/api/table/{{context.table_name}}/fields",
        )
        fields = {{}}
        for item in response.json():
            field = Field.load_from_data(
                name=item["name"],
                label=item.get("label"),
                description=item.get("description"),
                field_type_name=item.get("type", "String"),
                is_primary_key=item.get("is_key", False),
                is_display_field=item.get("is_display", False),
                readable=item.get("readable", True),
                creatable=item.get("creatable", True),
                updatable=item.get("updatable", True),
                queryable=item.get("queryable", True),
                required_on_create=item.get("required", False),
                required_on_update=False,
                calculated=item.get("calculated", False),
                context=item,  # preserve raw API metadata
            )
            fields[field.name] = field
        return fields
    """
    # TODO: Implement field metadata extraction
    return {{}}
)TPL";

// Unlike the other named actions this one works by side effect: the script changes
// `context.table.fields`, and its return value carries nothing.
constexpr std::string_view kChoiceFieldMetadataHead = R"TPL("""
Script action for: Choice Field Metadata
Adaptor: {adaptor_name}

This script is called to discover the choice values for choice/select fields on a table.
It should modify the table's fields in-place to apply choice metadata.
"""
import json


async def execute(context):
    """Extract choice field metadata for the given table.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table to get choice metadata for
        context.table_name       (str)            - The name of the table
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example loops over the response, not over `context.table.fields`, so it can replace entries
// of that dict while it runs. It skips a field the table does not know, one without values and one
// that does not allow the conversion. The replacement is stored under the same key, so the table
// keeps one entry per field name. The unedited body is a bare `pass`, which returns None as the
// text describes.
constexpr std::string_view kChoiceFieldMetadataTail = R"TPL(
    Returns:
        None - Choice metadata is applied directly to the table's fields.
               For each field that has choice values, replace it in
               context.table.fields with a new ChoiceField-typed Field.

    Example:
        response = await context.connection.request(
            "GET",
            f"/api/table/{{context.table_name}}/choices",
        )
        for item in response.json():
            field_name = item["field_name"]
            values = item.get("values", [])
            labels = item.get("labels")
            existing = context.table.fields.get(field_name)
            # Only convert if the field allows it
            if existing is None or not values or not existing.allow_conversion_to_choice_field:
                continue
            choice_field = Field.load_from_data(
                name=existing.name,
                label=existing.label,
                description=existing.description,
                field_type_name="Choice",
                readable=existing.readable,
                creatable=existing.creatable,
                updatable=existing.updatable,
                queryable=existing.queryable,
                is_primary_key=existing.is_primary_key,
                required_on_create=existing.required_on_create,
                required_on_update=existing.required_on_update,
            )
            # Set choice values on the new ChoiceField
            choice_field.values = values
            if labels:
                choice_field.labels = labels
            context.table.fields[field_name] = choice_field
    """
    # TODO: Implement choice field metadata extraction
    pass
)TPL";

// Gives both the record and its ID; the example needs just the ID, for the URL and for the
// `record_id` of the results, which ties each metadata entry to its parent record.
constexpr std::string_view kExtractAttachmentMetadataHead = R"TPL("""
Script action for: Extract Attachment Metadata
Adaptor: {adaptor_name}

This script is called once per record to discover its attachments.
It should return a list of AttachmentMetadata objects.
"""
import json


async def execute(context):
    """Extract attachment metadata for a single record.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table the record belongs to
        context.table_name       (str)            - The name of the table
        context.record           (Record)         - The record to get attachments for
        context.record_id        (str)            - The ID of the record
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// In the example `file_name` is read with an index and the other values with `.get`, matching the
// reference block: the name is required, the rest may be None. An unedited script returns an empty
// list and so reports a record without attachments.
constexpr std::string_view kExtractAttachmentMetadataTail = R"TPL(
    Returns:
        list[AttachmentMetadata] - Metadata for each attachment on the record.

    Example:
        response = await context.connection.request(
            "GET",
            f"/api/table/{{context.table_name}}/{{context.record_id}}/attachments",
        )
        return [
            AttachmentMetadata(
                file_name=item["file_name"],
                file_type=item.get("content_type"),
                file_size=item.get("size_bytes"),
                url=item.get("download_url"),
                record_id=context.record_id,
            )
            for item in response.json()
        ]
    """
    # TODO: Implement attachment metadata extraction
    return []
)TPL";

// Imports base64 besides json because the example encodes the downloaded bytes with it. The
// columns are set wider than in the other heads to fit the longer name `attachment_metadata`.
constexpr std::string_view kExtractAttachmentHead = R"TPL("""
Script action for: Extract Attachment
Adaptor: {adaptor_name}

This script is called to download a single attachment.
It should return an Attachment object with the file data.
"""
import json
import base64


async def execute(context):
    """Extract (download) a single attachment.

    Available context variables:
        context.connection        (APIConnection)      - The active API connection
        context.table             (APITable)           - The table the record belongs to
        context.table_name        (str)                - The name of the table
        context.record            (Record)             - The parent record
        context.record_id         (str)                - The ID of the parent record
        context.attachment_metadata (AttachmentMetadata) - Metadata for this attachment
        context.logger            (Logger)             - Use context.logger.info/warning/error()
        context.stop_check        (Callable)           - Call to check if execution was cancelled
        context.username          (str)                - The connection username
        context.adaptor_directory (str)                - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example passes `meta.url` as the request URL, which may be relative to the API root or
// absolute. `response.content` is raw bytes and must be encoded before it goes into `base64_data`;
// `response.text` would not do for binary files. The unedited body returns None, which the return
// check does not accept as an Attachment.
constexpr std::string_view kExtractAttachmentTail = R"TPL(
    Returns:
        Attachment - An Attachment object with file_name, base64_data, and url.

    Example:
        meta = context.attachment_metadata
        response = await context.connection.request(
            "GET",
            meta.url,
            raise_on_error=True,
        )
        return Attachment(
            file_name=meta.file_name,
            base64_data=base64.b64encode(response.content),
            url=meta.url,
            file_type=meta.file_type,
            record_id=context.record_id,
        )
    """
    # TODO: Implement attachment download
    # meta = context.attachment_metadata
    # response = await context.connection.request(
    #     "GET",
    #     meta.url,
    #     raise_on_error=True,
    # )
    # return Attachment(
    #     file_name=meta.file_name,
    #     base64_data=base64.b64encode(response.content),
    #     url=meta.url,
    #     file_type=meta.file_type,
    #     record_id=context.record_id,
    # )

    return None
)TPL";

// The attachment arrives complete in `context.attachment`, so the script reads from it and does
// not build one itself; the parent record comes along for its ID, which the upload URL needs.
constexpr std::string_view kInsertAttachmentHead = R"TPL("""
Script action for: Insert Attachment
Adaptor: {adaptor_name}

This script is called to upload an attachment to a record.
It should return the Attachment object with any server-assigned metadata.
"""
import json
import base64


async def execute(context):
    """Insert (upload) an attachment to a record.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection
        context.table            (APITable)       - The table the record belongs to
        context.table_name       (str)            - The name of the table
        context.record           (Record)         - The parent record
        context.record_id        (str)            - The ID of the parent record
        context.attachment       (Attachment)     - The attachment to upload
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// The example sends `decoded_data()`, the raw bytes, in the multipart tuple of name, bytes and
// MIME type; sending `base64_data` would store the encoded text as the file. The closing `)}}` of
// that line renders to `)}`, ending the dict with one brace.
constexpr std::string_view kInsertAttachmentTail = R"TPL(
    Returns:
        Attachment - The attachment with any server-assigned metadata updated.

    Attachment properties available on context.attachment:
        context.attachment.file_name       # str - original file name
        context.attachment.file_type       # str - MIME type
        context.attachment.file_size       # int - size in bytes
        context.attachment.base64_data     # bytes - base64-encoded file content
        context.attachment.decoded_data()  # bytes - raw file content (decoded)
        context.attachment.url             # str | None - source URL

    Example:
        attachment = context.attachment
        await context.connection.request(
            "POST",
            f"/api/table/{{context.table_name}}/{{context.record_id}}/attachments",
            files={{"file": (attachment.file_name, attachment.decoded_data(), attachment.file_type)}},
        )
        return context.attachment
    """
    # TODO: Implement attachment upload
    # attachment = context.attachment
    # await context.connection.request(
    #     "POST",
    #     f"/api/table/{{context.table_name}}/{{context.record_id}}/attachments",
    #     files={{"file": (attachment.file_name, attachment.decoded_data(), attachment.file_type)}},
    # )
    # return context.attachment

    return context.attachment
)TPL";

// Used for an action that has no template of its own. The label is the action name as given, so a
// name already in lower case without spaces, such as `my_action`, reads back from the header
// unchanged. The mark `{action_name}` stands here three times, and render fills each occurrence.
constexpr std::string_view kGenericHead = R"TPL("""
Script action for: {action_name}
Adaptor: {adaptor_name}

This script is called when the '{action_name}' action is triggered.
"""
import json


async def execute(context):
    """Execute the {action_name} action.

    Available context variables:
        context.connection       (APIConnection)  - The active API connection (with auth & session)
        context.table            (APITable)       - The table being operated on
        context.table_name       (str)            - The name of the table
        context.logger           (Logger)         - Use context.logger.info/warning/error()
        context.stop_check       (Callable)       - Call to check if execution was cancelled
        context.username         (str)            - The connection username
        context.adaptor_directory (str)           - Path to this adaptor's directory
{connection_auth_ref})TPL";

// No return type can be named here, so the text leaves it open and the body is `pass`, which makes
// an unedited script return None.
constexpr std::string_view kGenericTail = R"TPL(
    Returns:
        The expected return value depends on the action type.
    """
    # TODO: Implement action logic
    pass
)TPL";

// The pieces of one template before they are joined. The views point at the constants above, which
// live as long as the program, so nothing is owned here; an entry built from a temporary string
// would dangle.
struct TemplateParts {
  std::string_view action_name;
  std::string_view head;
  std::vector<std::string_view> references;
  std::string_view tail;
};

// The one place where an action is tied to its texts. A new action needs an entry here and one in
// action_descriptions; without an entry here, generate_script falls back to the generic text.
const std::vector<TemplateParts>& template_parts() {
  // Built on first call, once even when threads race for it. Reference blocks appear in the
  // docstring in the order listed: first the classes the script handles, then the HTTP notes.
  // source_count lists no record block because it returns a number, and extract_attachment lists
  // two because it receives metadata and returns an Attachment.
  static const std::vector<TemplateParts> parts = {
    {"extract", kExtractHead, {kRecordRef, kHttpRef}, kExtractTail},
    {"extract_single", kExtractSingleHead, {kRecordRef, kHttpRef}, kExtractSingleTail},
    {"source_count", kSourceCountHead, {kHttpRef}, kSourceCountTail},
    {"insert", kInsertHead, {kRecordRef, kHttpRef}, kInsertTail},
    {"insert_multiple", kInsertMultipleHead, {kRecordRef, kHttpRef}, kInsertMultipleTail},
    {"update", kUpdateHead, {kRecordRef, kHttpRef}, kUpdateTail},
    {"update_multiple", kUpdateMultipleHead, {kRecordRef, kHttpRef}, kUpdateMultipleTail},
    {"field_metadata", kFieldMetadataHead, {kFieldRef, kHttpRef}, kFieldMetadataTail},
    {"choice_field_metadata", kChoiceFieldMetadataHead, {kFieldRef, kHttpRef}, kChoiceFieldMetadataTail},
    {"extract_attachment_metadata", kExtractAttachmentMetadataHead, {kAttachmentMetaRef, kHttpRef}, kExtractAttachmentMetadataTail},
    {"extract_attachment", kExtractAttachmentHead, {kAttachmentRef, kAttachmentMetaRef, kHttpRef}, kExtractAttachmentTail},
    {"insert_attachment", kInsertAttachmentHead, {kAttachmentRef, kHttpRef}, kInsertAttachmentTail},
  };
  return parts;
}

// Joins the pieces without filling anything in. The result is still in stored form, with field
// marks and doubled braces, and has to go through render before it is Python.
std::string compose(std::string_view head, const std::vector<std::string_view>& references, std::string_view tail) {
  std::string text(head);
  // No separator is added between blocks: each starts and ends with a newline of its own, which
  // leaves one blank line between two of them.
  for (auto r : references) text += r;
  text += tail;
  return text;
}

// The runtime variables each authentication scheme puts into the
// connection's variable dictionary.
const std::vector<std::string>& auth_runtime_vars(const std::string& type_name) {
  // Names are compared exactly, so "basic" or "Bearer" finds nothing. The order within an entry
  // matters: the first variable becomes the example line in build_connection_auth_ref, so "OAuth
  // 2.0" shows `access_token`, not `refresh_token`.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"None", {}},
      {"Basic", {"username", "password"}},
      {"Bearer Token", {"token"}},
      {"OAuth 2.0", {"access_token", "refresh_token"}},
      {"JSON Web Token", {"token"}},
  };
  // Static because the function returns a reference, which must outlive the call. An unknown
  // scheme thus gives the same answer as "None": no runtime variables.
  static const std::vector<std::string> none;
  for (const auto& [name, vars] : table) {
    if (name == type_name) return vars;
  }
  return none;
}

// Appends `key` unless it is there already, keeping the order of first appearance. Adding
// "api_root" and "user" to a list holding "api_root" gives "api_root", "user". The search is
// linear, which suits the short key lists it is used for.
void add_unique(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// Turns the keys a and b into `"a", "b"`, and no keys into an empty string, which the caller has
// to handle if it does not want a bare "Keys:" line. Keys are not escaped.
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    // Testing the output works in place of an index, because even an empty key adds its two quotes
    // and makes `out` non-empty.
    if (!out.empty()) out += ", ";
    out += "\"" + k + "\"";
  }
  return out;
}

// Fills the fields of a stored template and undoubles its braces; values go
// in as they stand.
std::string render(std::string_view stored, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out;
  // The extra room is for the inserted values, chiefly the connection block. It just saves
  // reallocations; longer values still fit.
  out.reserve(stored.size() + 2048);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char c = stored[i];
    // Must come before the test for a single brace, or the first half of `{{` would be taken as
    // the start of a field. Pairs are taken from left to right, so `data={{}}` gives `data={}`:
    // the two opening braces yield one, then the two closing ones yield one.
    if ((c == '{' || c == '}') && i + 1 < stored.size() && stored[i + 1] == c) {
      out += c;
      // Steps over the second brace of the pair; otherwise it would be looked at again and could
      // open a field.
      ++i;
      continue;
    }
    if (c == '{') {
      // A single opening brace starts a field whose name runs up to the next closing brace, so a
      // stored text must close each field it opens, and a name cannot contain braces.
      const auto close = stored.find('}', i);
      const std::string_view name = stored.substr(i + 1, close - i - 1);
      for (const auto& [field, value] : fields) {
        // Values are appended to the output and not read again, so braces within a value, such as
        // an adaptor name like `a{b}`, stay as they are and start no field. A name that is not
        // among the fields writes nothing, and its mark vanishes from the text.
        if (field == name) out += value;
      }
      // Leaves the index on the closing brace; the loop's increment then moves past it.
      i = close;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// The stored texts of the named actions, in the order of template_parts. They are not ready to use
// as scripts: a caller that wants Python goes through generate_script.
const TemplateTable& action_templates() {
  // The lambda runs once, on the first call, and the finished table is then shared by later calls.
  // Each entry owns its strings, while template_parts keeps views.
  static const TemplateTable table = [] {
    TemplateTable out;
    for (const auto& p : template_parts()) {
      out.emplace_back(std::string(p.action_name), compose(p.head, p.references, p.tail));
    }
    return out;
  }();
  return table;
}

// Kept apart from action_templates, so a caller listing the actions does not meet it as one of
// them. It is in stored form too, with `{action_name}` still to be filled.
const std::string& generic_template() {
  static const std::string text = compose(kGenericHead, {kHttpRef}, kGenericTail);
  return text;
}

// One sentence group per action, with the same names in the same order as template_parts. Nothing
// ties the two tables together, so a change to what an action receives or returns has to be made
// here and in its head and tail.
const TemplateTable& action_descriptions() {
  static const TemplateTable table = {
      {"extract",
       "Called to extract (list) records from the target system. Receives table, query, fields, limit, and offset. "
       "Should return a list of Record objects."},
      {"extract_single",
       "Called to extract a single record by its ID. Receives table and record_id. Should return a single Record "
       "object."},
      {"source_count",
       "Called to count the number of records matching a query. Receives table and query. Should return an "
       "integer."},
      {"insert",
       "Called once per record to insert it into the target system. Receives table and record. Should return the "
       "inserted Record (with any server-assigned ID)."},
      {"insert_multiple",
       "Called once with a batch of records for bulk insertion. Receives table and records list. Should return a "
       "list of inserted Records."},
      {"update",
       "Called once per record to update it in the target system. Receives table, record, and record_id. Should "
       "return the updated Record."},
      {"update_multiple",
       "Called once with a batch of records for bulk update. Receives table, records, and existing_records. Should "
       "return a list of updated Records."},
      {"field_metadata",
       "Called to discover the fields available on a table. Receives table. Should return a dict of field name to "
       "Field objects."},
      {"choice_field_metadata",
       "Called to discover choice/select values for fields on a table. Receives table. Choice metadata is applied "
       "directly to the table's fields."},
      {"extract_attachment_metadata",
       "Called once per record to discover its attachments. Receives table, record, and record_id. Should return a "
       "list of AttachmentMetadata objects."},
      {"extract_attachment",
       "Called to download a single attachment. Receives table, record, record_id, and attachment_metadata. Should "
       "return an Attachment object."},
      {"insert_attachment",
       "Called to upload an attachment to a record. Receives table, record, record_id, and attachment. Should "
       "return the Attachment object."},
  };
  return table;
}

// Writes the docstring part on `context.connection`. Without a scheme name it describes the usual
// keys in general terms; with one it lists the keys to expect. For "Basic" with the field
// `username` and the variable `region`, the details list "api_root", "username", "region", the
// dictionary lists "region", "username", "password", and the example line reads `username`. The
// result is inserted by render as a value, so braces added here would be written single, not
// doubled.
std::string build_connection_auth_ref(const std::optional<std::string>& auth_type_name,
                                      const std::optional<std::vector<std::string>>& connection_fields,
                                      const std::optional<std::vector<std::string>>& variable_names) {
  // The first, empty entry gives the blank line after the head, whose text ends right at the mark
  // this block replaces.
  std::vector<std::string> lines = {"", "    Connection & authentication:",
                                    "        # Auth is applied automatically to context.connection.request() calls.",
                                    "        # You do NOT need to add Authorization headers manually.", ""};
  // Absent and empty are different: just an absent name leads to the general text, while an empty
  // one takes the other branch and counts as an unknown scheme. The fields and variables passed in
  // are ignored here. The example reads the token with `.get` and a default, since nobody can say
  // whether that key exists.
  if (!auth_type_name) {
    for (const char* line : {
             "        context.connection.connection_details     # (dict) connection settings",
             "            Always contains \"api_root\". May also contain auth credentials",
             "            and adaptor variables depending on the authentication scheme.",
             "",
             "        context.connection.variable_dictionary    # (dict) auth & runtime variables",
             "            Populated by the authentication scheme at runtime.",
             "            Common keys: \"token\", \"username\", \"access_token\" (varies by scheme).",
             "",
             "        # Example:",
             "        api_root = context.connection.connection_details[\"api_root\"]",
             "        token = context.connection.variable_dictionary.get(\"token\", \"\")",
         }) {
      lines.emplace_back(line);
    }
  } else {
    // An absent list is treated as an empty one from here on, so the rest of the branch needs no
    // further tests.
    const std::vector<std::string> fields = connection_fields.value_or(std::vector<std::string>{});
    const std::vector<std::string> variables = variable_names.value_or(std::vector<std::string>{});
    const auto& runtime = auth_runtime_vars(*auth_type_name);
    // "api_root" comes first whatever the caller passes, because the example below reads it;
    // add_unique keeps it from being listed again when it is also a connection field.
    std::vector<std::string> detail_keys = {"api_root"};
    for (const auto& f : fields) add_unique(detail_keys, f);
    for (const auto& v : variables) add_unique(detail_keys, v);
    lines.emplace_back("        context.connection.connection_details     # (dict) connection settings");
    lines.push_back("            Keys: " + quoted_list(detail_keys));
    // Starts from the adaptor's own variables and adds those of the scheme after them. A variable
    // the scheme also sets, such as `token` under "Bearer Token", is listed once, at the place the
    // adaptor gave it.
    std::vector<std::string> dictionary_keys = variables;
    for (const auto& r : runtime) add_unique(dictionary_keys, r);
    lines.emplace_back("");
    lines.emplace_back("        context.connection.variable_dictionary    # (dict) auth & runtime variables");
    // With no variables and a scheme that sets none, the line is left out, so the text does not
    // show an empty list of keys.
    if (!dictionary_keys.empty()) lines.push_back("            Keys: " + quoted_list(dictionary_keys));
    // An empty name or "None" populates nothing at runtime, so the sentence would be false for
    // them. A scheme missing from the table still gets it, although none of its variables can be
    // listed.
    if (!auth_type_name->empty() && *auth_type_name != "None") {
      lines.push_back("            (Populated at runtime by " + *auth_type_name + " authentication)");
    }
    lines.emplace_back("");
    lines.emplace_back("        # Example:");
    lines.emplace_back("        api_root = context.connection.connection_details[\"api_root\"]");
    // The example line prefers the scheme's first variable and otherwise takes the adaptor's first
    // one. With neither, the example stops after `api_root`.
    std::optional<std::string> example;
    if (!runtime.empty()) {
      example = runtime.front();
    } else if (!variables.empty()) {
      example = variables.front();
    }
    if (example) {
      // Reads the key by index, without a default, since here the name comes from the known keys.
      // It serves both as the Python variable and as the dictionary key.
      lines.push_back("        " + *example + " = context.connection.variable_dictionary[\"" + *example + "\"]");
    }
  }
  lines.emplace_back("");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between entries, so the empty entries at both ends turn into line breaks and not
    // into stray spaces.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // The last entry is empty, so the joined text already ends in a newline; one more makes a full
  // blank line before the first reference block, which brings a leading newline of its own.
  return out + "\n";
}

// Returns the finished Python source without touching the disk. An unknown action name is not an
// error: it gets the generic text, with the name as its label.
std::string generate_script(std::string_view action_name, std::string_view adaptor_name,
                            const std::optional<std::string>& auth_type_name,
                            const std::optional<std::vector<std::string>>& connection_fields,
                            const std::optional<std::vector<std::string>>& variable_names) {
  // A pointer, so that choosing a template copies no text; it stays valid because both tables are
  // static.
  const std::string* stored = &generic_template();
  for (const auto& [name, text] : action_templates()) {
    if (name == action_name) stored = &text;
  }
  // The three fields are passed for each template, though the named ones have no `{action_name}`
  // mark: their labels are written out. A field that a text does not use is simply not looked up.
  return render(*stored, {{"adaptor_name", std::string(adaptor_name)},
                          {"action_name", std::string(action_name)},
                          {"connection_auth_ref",
                           build_connection_auth_ref(auth_type_name, connection_fields, variable_names)}});
}

// Creates "<adaptor_directory>/scripts/<name>.py" and returns its path relative to the adaptor
// directory. Throws ValueError for a name that does not lead into the folder and FileExists when
// the place is taken; errors of creating the folder or writing come out as they are.
std::string create_script_file(const std::string& adaptor_directory, const std::string& script_name,
                               std::string_view action_name, std::string_view adaptor_name,
                               const std::optional<std::string>& auth_type_name,
                               const std::optional<std::vector<std::string>>& connection_fields,
                               const std::optional<std::vector<std::string>>& variable_names) {
  namespace fs = std::filesystem;
  const fs::path scripts = fs::path(adaptor_directory) / "scripts";
  // Normalising works on the path text and does not look at the disk. Trailing slashes are cut so
  // that exactly one can be added for the comparison below.
  std::string folder = scripts.lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Resolves "." and ".." in the name before it is judged. An absolute name replaces the folder
  // altogether when joined, so it too shows up as a target elsewhere.
  const std::string target = (scripts / script_name).lexically_normal().string();
  // The slash is part of the comparison: with the folder "a/scripts", the name "../scripts2/x.py"
  // gives "a/scripts2/x.py", which shares the bare prefix but not "a/scripts/". The length test
  // refuses names that leave nothing after the slash, such as an empty name or ".", which both
  // normalise to "a/scripts/".
  if (target.compare(0, folder.size() + 1, folder + "/") != 0 || target.size() <= folder.size() + 1) {
    throw ValueError("Invalid script filename");
  }
  // Comes after the name check, so a refused name leaves no new folder behind. A folder that
  // already exists is not an error, and missing parents are made too.
  fs::create_directories(scripts);
  // The length is tested first because for a shorter name the subtraction would wrap around and
  // `compare` would throw. The match is case-sensitive: "Extract.PY" becomes "Extract.PY.py",
  // while "extract.py" stays as it is. list_scripts looks for ".py" files, so a name without the
  // suffix has to gain it to be listed.
  const bool has_suffix = script_name.size() >= 3 && script_name.compare(script_name.size() - 3, 3, ".py") == 0;
  const std::string file_name = has_suffix ? script_name : script_name + ".py";
  const fs::path path = scripts / file_name;
  // Joined with a plain "/" so that messages and the returned path look the same whatever the form
  // of the adaptor directory.
  const std::string relative = "scripts/" + file_name;
  std::error_code ec;
  // Looks at the entry itself and does not follow links, so a link whose target is gone still
  // counts as taken. When the status cannot be read for another reason, the code goes on and
  // leaves it to the write to report the cause. This early test spares building the text; the
  // write below is what decides if a file appears in between.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    throw FileExists("Script file already exists: " + relative);
  }
  const std::string text = generate_script(action_name, adaptor_name, auth_type_name, connection_fields,
                                           variable_names);
  // Written under a temporary name and linked into place, so the file is
  // whole when it appears and one made meanwhile is never replaced; a
  // failure names its cause.
  if (!json::write_new_file_atomic(path, text)) throw FileExists("Script file already exists: " + relative);
  // Relative to the adaptor directory, for example "scripts/extract.py" for the script name
  // "extract".
  return relative;
}

}  // namespace vx::adaptors::api
