"""tarnel pre-commit tool (the parts this package ships)."""
