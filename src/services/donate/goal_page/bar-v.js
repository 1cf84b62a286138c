window.GoalBar = lineBar(true, ['center', 'left', 'right']);
