"""The table "contacts" read from GET /feed, a service that pages by a token:
each answer holds its records under "results", and under "next_cursor" a
token to send back as `cursor` for the records after them (null after the
last). No pagination scheme can send such a token back, so this extract
asks for the pages itself. It also applies everything else it is given,
since nothing applies it after the script: the filter (context.query), the
records to skip (context.offset), how many to return (context.limit) and
the fields asked for (context.fields)."""

import re

PAGE_SIZE = 5
# One value in a filter's text: a text in single quotes, or a number.
LITERAL = re.compile(r"\s*(?:'([^']*)'|(-?[0-9]+(?:[.][0-9]+)?))\s*(?:,|$)")


def literal_values(text):
    """The values a filter's text compares with: one text or number, or a
    list of them in parentheses, as in `[city] IN ('Konya', 'Bursa')`."""
    inner = text.strip()
    if inner.startswith("(") and inner.endswith(")"):
        inner = inner[1:-1]
    values, at = [], 0
    while at < len(inner):
        match = LITERAL.match(inner, at)
        if not match or match.end() == at:
            raise ValueError("the service cannot filter by the value " + text)
        quoted, number = match.groups()
        values.append(quoted if quoted is not None else number)
        at = match.end()
    return values


def compared_values(condition):
    """The values of one condition: written in the filter's text (the
    explorer, a step's filter), or set by the program itself (the key
    lookups of a run), in `expression_value`, when there is no text."""
    if condition.expression is None:
        return [condition.expression_value]
    return literal_values(condition.expression.expression_string)


def one_of(field, values):
    """The service's parameter for `field` being any of `values`."""
    texts = sorted(str(value) for value in values)
    if any("," in text for text in texts):
        raise ValueError("the service cannot list a value holding ',' for " + field)
    return {field + "_in": ",".join(texts)}


def service_filters(query):
    """The service's parameters for `query`, as a list of alternatives: one
    request each, whose records together are the answer. The service keeps
    a field equal to a value (`city=Ankara`) or to one of several
    (`city_in=Konya,Bursa`), and several of these at once. Anything else is
    refused, rather than answered with records the filter does not select."""
    if query is None:
        return [{}]
    kind = query.type_name
    if kind == "list":  # a field among `values`: the key lookups of many records at once
        if query.values is None:
            raise ValueError("the service cannot filter by a list that a formula computes")
        return [one_of(query.field, query.values)]
    if kind == "atomic_standard":
        values = compared_values(query)
        if query.connective == "Is Equal To" and len(values) == 1:
            return [{query.field: str(values[0])}]
        if query.connective == "In":
            return [one_of(query.field, values)]
        raise ValueError("the service cannot filter with '" + query.connective + "'")
    if kind == "combined_standard" and query.connective == "OR":
        return [alternative for sub in query.sub_queries for alternative in service_filters(sub)]
    if kind == "combined_standard" and query.connective == "AND":
        combined = [{}]
        for sub in query.sub_queries:
            combined = [
                dict(left, **right)
                for left in combined
                for right in service_filters(sub)
                if all(left.get(name, value) == value for name, value in right.items())
            ]
        return combined
    what = query.connective if kind == "combined_standard" else kind
    raise ValueError("the service cannot filter with '" + what + "'")


async def read(context, params, wanted):
    """The records the service answers for `params`, page after page, until
    the last page or until `wanted` records are there (None: all)."""
    records, cursor = [], None
    while True:
        page = dict(params, limit=PAGE_SIZE)
        if cursor:
            page["cursor"] = cursor
        answer = (await context.connection.request("GET", "feed", params=page)).json()
        records.extend(answer["results"])
        cursor = answer["next_cursor"]
        if not cursor or (wanted is not None and len(records) >= wanted):
            return records


async def execute(context):
    offset = context.offset or 0
    alternatives = service_filters(context.query)
    # One filter: read no further than the page asked for. Several: read
    # each whole, and give their records once each, in the order of ids.
    wanted = None if context.limit is None or len(alternatives) > 1 else offset + context.limit
    found, seen = [], set()
    for params in alternatives:
        for item in await read(context, params, wanted):
            if item["id"] not in seen:
                seen.add(item["id"])
                found.append(item)
    if len(alternatives) > 1:
        found.sort(key=lambda item: item["id"])
    chosen = found[offset:] if context.limit is None else found[offset : offset + context.limit]
    return [
        Record(
            table=context.table,
            data=item if context.fields is None else {name: item.get(name) for name in context.fields},
        )
        for item in chosen
    ]
