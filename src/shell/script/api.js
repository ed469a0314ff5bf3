// The page-side script API; added to every page of every window before page script runs.
