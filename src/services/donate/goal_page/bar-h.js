window.GoalBar = lineBar(false, ['center', 'top', 'bottom']);
