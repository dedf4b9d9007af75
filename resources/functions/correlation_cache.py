def correlation_cache(correlation: str, source_id, _context=None):
    """Reads what a table correlation holds in its cache for a source record.

    Use it in the target query of a table correlation to take a value from
    another correlation, for instance the target company that the company
    correlation found for a department's source company:
    ``correlation_cache('Companies', source_company_id)``. The correlation
    named here is filled first, so its cache holds the answer by then.

    :param correlation: the name or id of the correlation to read
    :param source_id: the source identifier the correlation translated (5 and '5' are the same identifier)
    :return: the primary-key value of the first target record cached for the source identifier, or None when there is none
    """
    execution = (_context or {}).get("_execution")
    if execution is None:
        raise ValueError("correlation_cache() can only be used while a procedure runs.")
    project = getattr(execution, "project", None)
    if project is None:
        raise ValueError("correlation_cache() found no project in the running execution.")
    found = project.get_correlation(correlation)
    if found is None:
        raise ValueError("Correlation '" + str(correlation) + "' not found.")
    targets = found.cache.get(source_id)
    if not targets:
        return None
    return targets[0].primary_key_value
