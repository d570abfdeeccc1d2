Weekly nodelist difference.
