"""The table "countries": how many customers each country has, counted
from the service's customers, since the service has no such list itself."""


async def execute(context):
    response = await context.connection.request("GET", "customers")
    counts = {}
    for customer in response.json():
        counts[customer["country"]] = counts.get(customer["country"], 0) + 1
    return [
        Record(table=context.table, data={"country": country, "customers": counts[country]})
        for country in sorted(counts)
    ]
