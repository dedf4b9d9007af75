"""The table "feed": the contacts of one account, read from GET /keyed/feed.
The service pages by a token (under "next_cursor", null after the last
page), wants the account in the query (`account=...`) and its API key and
access code in headers, and when it is busy answers 429 with a Retry-After
header.

The headers come from the adaptor's default headers, which go on every
request of the connection, this script's included. The account is the
connection's input `account_id`. A 429 is this script's to wait out: the
connection sends a script's request once, whatever retry strategy the
adaptor's endpoints have."""

import asyncio

PAGE_SIZE = 5
ATTEMPTS = 4  # of one page, the first included


async def pause(context, seconds):
    """Waits `seconds`, asking every tenth of a second whether the read is
    being stopped: context.stop_check() raises then, and the error ends
    the script."""
    waited = 0.0
    while waited < seconds:
        if context.stop_check is not None:
            context.stop_check()
        await asyncio.sleep(0.1)
        waited += 0.1


async def get_page(context, params):
    """One page of the feed, asked again after each 429, as often as
    ATTEMPTS allows."""
    for attempt in range(1, ATTEMPTS + 1):
        response = await context.connection.request("GET", "keyed/feed", params=params, raise_on_error=False)
        if response.status_code != 429 or attempt == ATTEMPTS:
            break
        wait = float(response.headers.get("Retry-After") or 1)
        context.logger.warning(f"The feed answered 429; asking again in {wait:g} seconds")
        await pause(context, wait)
    if not response.ok:
        raise RuntimeError(f"the feed answered {response.status_code} {attempt} times: {response.text}")
    return response.json()


async def execute(context):
    if context.query is not None:
        raise ValueError("the feed cannot be filtered")
    account = context.connection.connection_details["account_id"]
    offset = context.offset or 0
    wanted = None if context.limit is None else offset + context.limit
    items, cursor = [], None
    while True:
        if context.stop_check is not None:
            context.stop_check()
        params = {"account": account, "limit": PAGE_SIZE}
        if cursor:
            params["cursor"] = cursor
        page = await get_page(context, params)
        items.extend(page["results"])
        cursor = page["next_cursor"]
        if not cursor or (wanted is not None and len(items) >= wanted):
            break
    chosen = items[offset:wanted]
    return [
        Record(
            table=context.table,
            data=item if context.fields is None else {name: item.get(name) for name in context.fields},
        )
        for item in chosen
    ]
