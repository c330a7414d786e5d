"""What every layer above uses: the progress bar and warnings given at the user's line."""
